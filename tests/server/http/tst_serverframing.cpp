// SPDX-License-Identifier: MIT
#include "server/http/byterange.h"
#include "server/http/conditional.h"
#include "server/http/multipartreader.h"
#include "server/http/requestframing.h"

#include <QTest>

namespace {

// Pins down how request heads, bodies, targets, conditions, byte ranges and multipart forms are
// read, and which status refuses a bad one. Most tests come in pairs: Qt Test runs the _data slot
// first to fill a table, then the slot of the same name once per row, which fetches the columns by
// name and compares them with what the function under test returns. Where slot and function share
// a name, the leading :: reaches the function. Rows that need headers write them as plain lines
// for headersOf(). Rows share no state, so a new one can go anywhere in its table.
HttpFields headersOf(const QList<QByteArray> &lines)
{
    HttpFields headers;
    for (const QByteArray &line : lines) {
        // The first colon ends the name, so a value may hold colons of its own. A row's line must
        // have one.
        const qsizetype colon = line.indexOf(':');
        // The name keeps its case, which leaves matching "content-length" to the code under test.
        // Trimming takes the space after the colon but not a tab inside the value, which a row of
        // headRefusal relies on.
        headers.emplace_back(line.left(colon).toStdString(),
                             line.mid(colon + 1).trimmed().toStdString());
    }
    return headers;
}

} // namespace

// Lets the enums travel as table columns. The macro has to stand at global scope, ahead of the
// first addColumn that names the type.
Q_DECLARE_METATYPE(BodyFraming)
Q_DECLARE_METATYPE(RangeChoice::Kind)

class ServerFramingTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void planBody_data();
    void planBody();
    void headRefusal_data();
    void headRefusal();
    void decodeTargetPart_data();
    void decodeTargetPart();
    void originPath_data();
    void originPath();
    void notModified_data();
    void notModified();
    void httpDateRoundTrips();
    void chooseRange_data();
    void chooseRange();
    void multipartForm_data();
    void multipartForm();
    void formBoundaryOfContentType();
};

void ServerFramingTest::planBody_data()
{
    QTest::addColumn<QList<QByteArray>>("headers");
    // The HTTP status to refuse with, or 0 when the request is accepted.
    QTest::addColumn<int>("refusal");
    QTest::addColumn<BodyFraming>("framing");
    QTest::addColumn<qulonglong>("length");
    // Qt Test wants a cell of exactly the column's type, so a bare 0, an int, would not do here.
    const qulonglong none = 0;
    QTest::newRow("no body") << QList<QByteArray>{} << 0 << BodyFraming::None << none;
    QTest::newRow("length") << QList<QByteArray>{"Content-Length: 1000"} << 0 << BodyFraming::Length
                            << qulonglong(1000);
    // The limit planBody() passes is 4096 and is inclusive: 4096 is let in here, 4097 below gets
    // 413.
    QTest::newRow("length at the limit") << QList<QByteArray>{"content-length: 4096"} << 0
                                         << BodyFraming::Length << qulonglong(4096);
    QTest::newRow("length over the limit")
        << QList<QByteArray>{"Content-Length: 4097"} << 413 << BodyFraming::None << none;
    // A number that does not fit is a malformed header, hence 400, and not a body that is merely
    // too large, which would be 413.
    QTest::newRow("length beyond 64 bits")
        << QList<QByteArray>{"Content-Length: 99999999999999999999999"} << 400 << BodyFraming::None
        << none;
    // Planned as no body at all, so framing None stands for both a missing and a zero length.
    QTest::newRow("zero length") << QList<QByteArray>{"Content-Length: 0"} << 0 << BodyFraming::None
                                 << none;
    QTest::newRow("negative length")
        << QList<QByteArray>{"Content-Length: -1"} << 400 << BodyFraming::None << none;
    // A repeated length is refused even when both values agree.
    QTest::newRow("two lengths") << QList<QByteArray>{"Content-Length: 10", "Content-Length: 10"}
                                 << 400 << BodyFraming::None << none;
    QTest::newRow("chunked") << QList<QByteArray>{"Transfer-Encoding: Chunked"} << 0
                             << BodyFraming::Chunked << none;
    // Two framings may disagree on where the body ends, so the pair is refused instead of one
    // being preferred.
    QTest::newRow("chunked and a length")
        << QList<QByteArray>{"Transfer-Encoding: chunked", "Content-Length: 10"} << 400
        << BodyFraming::None << none;
    // Refused although chunked comes last and would frame the body: the coding before it is not
    // supported.
    QTest::newRow("other transfer coding") << QList<QByteArray>{"Transfer-Encoding: gzip, chunked"}
                                           << 501 << BodyFraming::None << none;
    QTest::newRow("gzip") << QList<QByteArray>{"Content-Encoding: gzip", "Content-Length: 300"}
                          << 415 << BodyFraming::None << none;
    // The encoding is judged ahead of the size: 999999 is far over 4096, yet the answer is 415 and
    // not 413.
    QTest::newRow("gzip over the limit")
        << QList<QByteArray>{"Content-Encoding: gzip", "Content-Length: 999999"} << 415
        << BodyFraming::None << none;
    QTest::newRow("deflate, chunked")
        << QList<QByteArray>{"Content-Encoding: deflate", "Transfer-Encoding: chunked"} << 415
        << BodyFraming::None << none;
    // Identity means the body is not encoded, so it passes where gzip and deflate do not.
    QTest::newRow("identity") << QList<QByteArray>{"Content-Encoding: identity",
                                                   "Content-Length: 5"}
                              << 0 << BodyFraming::Length << qulonglong(5);
}

void ServerFramingTest::planBody()
{
    QFETCH(QList<QByteArray>, headers);
    QFETCH(int, refusal);
    QFETCH(BodyFraming, framing);
    QFETCH(qulonglong, length);
    const BodyPlan plan = ::planBody(headersOf(headers), 4096);
    QCOMPARE(plan.refusal, refusal);
    // A refused plan is compared by its status alone; framing and length in those rows are only
    // there to fill the columns.
    if (refusal != 0)
        return;
    QCOMPARE(plan.framing, framing);
    QCOMPARE(qulonglong(plan.length), length);
}

void ServerFramingTest::headRefusal_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QList<QByteArray>>("headers");
    QTest::addColumn<int>("refusal");
    QTest::newRow("HTTP/1.1 with Host")
        << QByteArray("HTTP/1.1") << QList<QByteArray>{"Host: x"} << 0;
    QTest::newRow("HTTP/1.1 without Host") << QByteArray("HTTP/1.1") << QList<QByteArray>{} << 400;
    // The names differ in case to show that both count as Host.
    QTest::newRow("two Hosts") << QByteArray("HTTP/1.1") << QList<QByteArray>{"Host: a", "host: b"}
                               << 400;
    QTest::newRow("HTTP/1.0 without Host") << QByteArray("HTTP/1.0") << QList<QByteArray>{} << 0;
    QTest::newRow("HTTP/1.2 without Host") << QByteArray("HTTP/1.2") << QList<QByteArray>{} << 400;
    // The minor version is the number ten, so Host is required as from 1.1 on; matching the text
    // "HTTP/1.1" alone would miss it.
    QTest::newRow("HTTP/1.10 without Host")
        << QByteArray("HTTP/1.10") << QList<QByteArray>{} << 400;
    QTest::newRow("HTTP/1.2 with Host")
        << QByteArray("HTTP/1.2") << QList<QByteArray>{"Host: x"} << 0;
    // Read as numbers this is 1.0, which needs no Host, though the text differs from "HTTP/1.0".
    QTest::newRow("HTTP/1.00 without Host") << QByteArray("HTTP/1.00") << QList<QByteArray>{} << 0;
    // Tab is a control byte too, but one that HTTP allows inside a value.
    QTest::newRow("tab in a value")
        << QByteArray("HTTP/1.1") << QList<QByteArray>{"Host: x", "X-A: a\tb"} << 0;
    // The hex escape runs on through the b, so the value is an a followed by the single byte 0x1b.
    QTest::newRow("control byte in a value")
        << QByteArray("HTTP/1.1") << QList<QByteArray>{"Host: x", QByteArray("X-A: a\x01b")} << 400;
    // DEL is 0x7f, above the printable range, so a check for bytes under 0x20 alone would let it
    // through.
    QTest::newRow("DEL in a name")
        << QByteArray("HTTP/1.1") << QList<QByteArray>{"Host: x", QByteArray("X-\x7f: b")} << 400;
}

void ServerFramingTest::headRefusal()
{
    QFETCH(QByteArray, version);
    QFETCH(QList<QByteArray>, headers);
    QFETCH(int, refusal);
    QCOMPARE(::headRefusal(version.toStdString(), headersOf(headers)), refusal);
}

void ServerFramingTest::decodeTargetPart_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QByteArray>("decoded");
    QTest::newRow("plain") << QByteArray("/i/a.png") << false << QByteArray("/i/a.png");
    // %2F and %2f both become a slash, so the decoded path can have more segments than the raw
    // one.
    QTest::newRow("escapes in either case")
        << QByteArray("/a%2Fb%2fc%41") << false << QByteArray("/a/b/cA");
    // A C string ends at NUL: as a file name this would mean /i/a.png while its text ends in
    // .html. The whole part is refused.
    QTest::newRow("NUL in a path") << QByteArray("/i/a.png%00.html") << true << QByteArray();
    QTest::newRow("NUL at the end") << QByteArray("x%00") << true << QByteArray();
    // Decoding makes one pass: %25 gives a percent sign, and the 00 after it is not looked at
    // again, so no NUL arises.
    QTest::newRow("escaped percent before 00") << QByteArray("%2500") << false << QByteArray("%00");
    // Neither two non-hex characters nor a single digit make an escape; the text stays as it came
    // and is not refused.
    QTest::newRow("not an escape") << QByteArray("%zz%4") << false << QByteArray("%zz%4");
    QTest::newRow("lone percent") << QByteArray("%") << false << QByteArray("%");
    QTest::newRow("control byte") << QByteArray("a%0Ab") << false << QByteArray("a\nb");
}

void ServerFramingTest::decodeTargetPart()
{
    QFETCH(QByteArray, raw);
    QFETCH(bool, refused);
    QFETCH(QByteArray, decoded);
    const std::optional<std::string> result = ::decodeTargetPart(raw.toStdString());
    // An empty optional is the refusal, so the decoded column matters only to rows that yield a
    // result.
    QCOMPARE(!result, refused);
    if (result)
        QCOMPARE(QByteArray::fromStdString(*result), decoded);
}

void ServerFramingTest::originPath_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("origin form") << QByteArray("/generator/") << QByteArray("/generator/");
    QTest::newRow("absolute form")
        << QByteArray("http://h.example:8765/i/a.png") << QByteArray("/i/a.png");
    QTest::newRow("scheme in capitals")
        << QByteArray("HTTPS://h/version") << QByteArray("/version");
    // A URL without a path asks for the root, so the result is "/" and not empty.
    QTest::newRow("no path") << QByteArray("http://h.example") << QByteArray("/");
    // Only http and https are cut off; another scheme comes back unchanged.
    QTest::newRow("other scheme") << QByteArray("ftp://h/x") << QByteArray("ftp://h/x");
    QTest::newRow("scheme-like path")
        << QByteArray("/x?u=http://h/") << QByteArray("/x?u=http://h/");
    QTest::newRow("asterisk") << QByteArray("*") << QByteArray("*");
}

void ServerFramingTest::originPath()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, path);
    // The result is copied into a std::string while the temporary made from target still lives,
    // that is, within this one expression.
    QCOMPARE(QByteArray::fromStdString(std::string(::originPath(target.toStdString()))), path);
}

void ServerFramingTest::notModified_data()
{
    // The same tag that notModified() passes as the image's own, quotes included; the two must be
    // changed together.
    const QByteArray tag = "\"ab.png\"";
    const QByteArray date = "Sun, 06 Nov 1994 08:49:37 GMT";
    QTest::addColumn<QByteArray>("ifNoneMatch"); // "-" for none
    QTest::addColumn<QByteArray>("ifModifiedSince");
    QTest::addColumn<qint64>("modified");
    QTest::addColumn<bool>("notModified");
    QTest::newRow("no condition") << QByteArray("-") << QByteArray("-") << qint64(0) << false;
    QTest::newRow("the tag") << tag << QByteArray("-") << qint64(0) << true;
    // If-None-Match compares weakly, so the W/ prefix makes no difference.
    QTest::newRow("weak form of the tag") << "W/" + tag << QByteArray("-") << qint64(0) << true;
    QTest::newRow("in a list") << "\"x\", " + tag << QByteArray("-") << qint64(0) << true;
    QTest::newRow("any") << QByteArray("*") << QByteArray("-") << qint64(0) << true;
    QTest::newRow("another tag") << QByteArray("\"ab.jpg\"") << QByteArray("-") << qint64(0)
                                 << false;
    QTest::newRow("unquoted tag") << QByteArray("ab.png") << QByteArray("-") << qint64(0) << false;
    // 784111777 is the date above in seconds since 1970. A change at or before that second is not
    // modified; one second later, 784111778, is.
    QTest::newRow("modified at that time") << QByteArray("-") << date << qint64(784111777) << true;
    QTest::newRow("modified before") << QByteArray("-") << date << qint64(784111776) << true;
    QTest::newRow("modified after") << QByteArray("-") << date << qint64(784111778) << false;
    // By the date alone, time 0 would count as not modified. The result is false because a present
    // If-None-Match settles the matter and the date goes unread.
    QTest::newRow("a tag that differs wins over the date")
        << QByteArray("\"x\"") << date << qint64(0) << false;
    // Time 0 lies before any date in these rows, so a date that was accepted would give true;
    // false shows that this form is ignored.
    QTest::newRow("obsolete date form")
        << QByteArray("-") << QByteArray("Sunday, 06-Nov-94 08:49:37 GMT") << qint64(0) << false;
    QTest::newRow("month that is none")
        << QByteArray("-") << QByteArray("Sun, 06 Nox 1994 08:49:37 GMT") << qint64(0) << false;
    QTest::newRow("hour 25") << QByteArray("-") << QByteArray("Sun, 06 Nov 1994 25:49:37 GMT")
                             << qint64(0) << false;
}

void ServerFramingTest::notModified()
{
    QFETCH(QByteArray, ifNoneMatch);
    QFETCH(QByteArray, ifModifiedSince);
    QFETCH(qint64, modified);
    QFETCH(bool, notModified);
    // A dash stands for a header that was not sent, which is not the same as one sent empty.
    const auto header = [](const QByteArray &value) {
        return value == "-" ? std::nullopt : std::optional<std::string>(value.toStdString());
    };
    QCOMPARE(isNotModified(header(ifNoneMatch), header(ifModifiedSince), "\"ab.png\"", modified),
             notModified);
}

void ServerFramingTest::httpDateRoundTrips()
{
    QCOMPARE(QByteArray::fromStdString(httpDate(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
    QCOMPARE(QByteArray::fromStdString(httpDate(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");
    // Chosen at calendar edges: the epoch, the second before the leap day of 2000, the start of
    // 2100 and the last second of 2025. A failed parse turns into -1, which equals none of them.
    for (const std::int64_t time : {std::int64_t(0), std::int64_t(951782399),
                                    std::int64_t(4102444800), std::int64_t(1767225599)})
        QCOMPARE(parseHttpDate(httpDate(time)).value_or(-1), time);
}

void ServerFramingTest::chooseRange_data()
{
    // Of a file of 157 bytes.
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<RangeChoice::Kind>("kind");
    QTest::addColumn<qulonglong>("first");
    QTest::addColumn<qulonglong>("length");
    // Whole means the header is ignored and the full file is sent; Unsatisfiable is kept for a
    // well-formed range that selects no byte.
    const auto whole = RangeChoice::Whole;
    const auto part = RangeChoice::Part;
    const auto none = RangeChoice::Unsatisfiable;
    // A default QByteArray is null, which chooseRange() turns into an absent header.
    QTest::newRow("no header") << QByteArray() << whole << 0ull << 0ull;
    QTest::newRow("first bytes") << QByteArray("bytes=0-9") << part << 0ull << 10ull;
    // Positions count from 0, so bytes 100 to 156 remain: 157 - 100 = 57.
    QTest::newRow("open end") << QByteArray("bytes=100-") << part << 100ull << 57ull;
    // The end is cut back to the last byte, 156, and both ends count: 156 - 150 + 1 = 7.
    QTest::newRow("end past the file") << QByteArray("bytes=150-9999") << part << 150ull << 7ull;
    QTest::newRow("last byte") << QByteArray("bytes=156-156") << part << 156ull << 1ull;
    // A suffix counts from the end: the last 7 bytes start at 157 - 7 = 150.
    QTest::newRow("suffix") << QByteArray("bytes=-7") << part << 150ull << 7ull;
    QTest::newRow("suffix longer than the file")
        << QByteArray("bytes=-999") << part << 0ull << 157ull;
    // The last position is 156, so 157 is the first that does not exist.
    QTest::newRow("start past the end") << QByteArray("bytes=157-") << none << 0ull << 0ull;
    QTest::newRow("empty suffix") << QByteArray("bytes=-0") << none << 0ull << 0ull;
    QTest::newRow("two ranges") << QByteArray("bytes=0-1,5-6") << whole << 0ull << 0ull;
    // 2000 ranges that each cover the file; answering them one by one would send it 2000 times, so
    // the list falls back to one whole copy.
    QTest::newRow("many overlapping ranges")
        << "bytes=0-" + QByteArray(",0-").repeated(1999) << whole << 0ull << 0ull;
    QTest::newRow("other unit") << QByteArray("items=0-1") << whole << 0ull << 0ull;
    // A reversed range is invalid syntax, which makes the header void, not unsatisfiable.
    QTest::newRow("end before start") << QByteArray("bytes=9-3") << whole << 0ull << 0ull;
    QTest::newRow("not a number") << QByteArray("bytes=a-3") << whole << 0ull << 0ull;
    QTest::newRow("beyond 64 bits")
        << QByteArray("bytes=99999999999999999999-") << whole << 0ull << 0ull;
}

void ServerFramingTest::chooseRange()
{
    QFETCH(QByteArray, header);
    QFETCH(RangeChoice::Kind, kind);
    QFETCH(qulonglong, first);
    QFETCH(qulonglong, length);
    // The string_view handed over below points into this string, so it has to outlive the call.
    const std::string text = header.toStdString();
    const RangeChoice choice =
        ::chooseRange(header.isNull() ? std::nullopt : std::optional<std::string_view>(text), 157);
    QCOMPARE(choice.kind, kind);
    if (kind != RangeChoice::Part)
        return;
    QCOMPARE(qulonglong(choice.first), first);
    QCOMPARE(qulonglong(choice.length), length);
}

void ServerFramingTest::multipartForm_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QStringList>("parts");
    // Almost a delimiter: another boundary after a line break, this one without a line break.
    const QByteArray image = "\r\n--c\r\n-- a line with --b inside\r\n-";
    // The image ends in the first bytes of a delimiter and a real one follows at once, so a half
    // match must be given back as data and matching begun again. In the second part name stands
    // unquoted after filename, where a plain search for "name=" would hit the wrong one.
    QTest::newRow("two parts") << "--b\r\nContent-Disposition: form-data; name=\"file_0\"; "
                                  "filename=\"a.png\"\r\n\r\n" +
                                      image +
                                      "\r\n--b\r\ncontent-disposition: form-data; "
                                      "filename=\"x\"; name=uptype\r\n\r\nfile\r\n--b--\r\n"
                               << true
                               << QStringList{"file_0=" + QString::fromLatin1(image),
                                              "uptype=file"};
    // Text before the first delimiter is dropped, a part without headers has an empty name, and
    // the closing delimiter needs no line break after it.
    QTest::newRow("preamble and a part without headers")
        << QByteArray("ignored\r\n--b\r\n\r\nx\r\n--b--") << true << QStringList{"=x"};
    // The part's data has arrived in full, yet without the closing "--" the form is not complete.
    QTest::newRow("no closing delimiter")
        << QByteArray("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b\r\n")
        << false << QStringList{"a=1"};
    QTest::newRow("another boundary")
        << QByteArray("--c\r\n\r\nx\r\n--c--") << false << QStringList{};
    // The closing delimiter is there, so it is the bad header line alone that keeps the form from
    // being complete.
    QTest::newRow("header line without a colon")
        << QByteArray("--b\r\nnonsense\r\n\r\nx\r\n--b--") << false << QStringList{};
    QTest::newRow("endless part headers")
        << "--b\r\nX-A: " + QByteArray(20000, 'a') << false << QStringList{};
}

void ServerFramingTest::multipartForm()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, complete);
    QFETCH(QStringList, parts);
    // The same parts whether the body comes whole or a byte at a time.
    for (const qsizetype piece : {body.size(), qsizetype(1)}) {
        // Each part becomes one "name=data" entry: the first callback opens the entry, the second
        // appends to the last one. That needs a name before any data, since last() must not be
        // called on an empty list.
        QStringList read;
        MultipartReader reader(
            "b",
            [&read](const std::string &name) {
                read.append(QString::fromStdString(name) + u'=');
                return true;
            },
            [&read](std::string_view data) {
                // Data may come in several pieces. Latin-1 maps each byte to one character, so
                // binary content compares exactly.
                read.last() += QString::fromLatin1(data.data(), qsizetype(data.size()));
            });
        // With a piece of one, delimiters and headers are split at every possible place, which is
        // where state lost between two feeds would show.
        for (qsizetype at = 0; at < body.size(); at += piece)
            reader.feed(
                std::string_view(body.constData() + at, size_t(qMin(piece, body.size() - at))));
        QCOMPARE(reader.complete(), complete);
        // The parts of an incomplete form are not compared; in those rows the column is only
        // informative.
        if (complete)
            QCOMPARE(read, parts);
    }
}

void ServerFramingTest::formBoundaryOfContentType()
{
    // The quotes are not part of the boundary, and inside them a space is allowed.
    QCOMPARE(formBoundary("multipart/form-data; boundary=\"b c\""),
             std::optional<std::string>("b c"));
    QCOMPARE(formBoundary("Multipart/Form-Data;boundary=b"), std::optional<std::string>("b"));
    QCOMPARE(formBoundary("multipart/form-data"), std::nullopt);
    QCOMPARE(formBoundary("text/plain; boundary=b"), std::nullopt);
    // A multipart boundary may have at most 70 characters; 71 is one too many.
    QCOMPARE(formBoundary("multipart/form-data; boundary=" + std::string(71, 'b')), std::nullopt);
}

QTEST_GUILESS_MAIN(ServerFramingTest)
#include "tst_serverframing.moc"
