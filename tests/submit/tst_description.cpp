// SPDX-License-Identifier: MIT
#include "base/runcancel.h"
#include "submit/description.h"
#include "support/httppeer.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

// Checks the way from file records and screenshot links to the description service. Records and
// links are folded into a form with the keys mi, th, fn, sc and id, the form is percent-encoded
// into a body, and the body is posted to a local peer that records the request and plays back a
// chosen reply. Other cases cover cutting folders out of media reports and building the service
// and page addresses. The metatype declaration lets lists of FileRecord travel through the QTest
// data tables.
Q_DECLARE_METATYPE(FileRecord)

using namespace Qt::StringLiterals;

namespace {

FileRecord record(const QString &fingerprint, const QString &sheetLink, const QString &fileName,
                  const QString &mediaReport)
{
    return FileRecord{fingerprint, sheetLink, fileName, mediaReport};
}

const QString firstPrint = QStringLiteral("00112233445566778899aabbccddeeff");
const QString secondPrint = QStringLiteral("ffeeddccbbaa99887766554433221100");

QList<FileRecord> workedRecords()
{
    return {record(firstPrint, u"L1"_s, u"x y.avi"_s, u"A: 1"_s),
            record(secondPrint, u"L2"_s, u"z.avi"_s, u"B"_s)};
}

// The empty middle link stands for a screenshot without a link; it must still take up its place in
// sc.
const QStringList workedLinks{u"S1"_s, QString(), u"S3"_s};
// The body expected for workedRecords() and workedLinks, written out by hand. Reports are joined
// by {splitter} and sheet links by a semicolon between them, but in sc a semicolon follows each
// link, so S1, empty, S3 becomes S1;;S3; before encoding. Only the first record gives fn and id.
const QByteArray workedBody = "mi=A%3A%201%7Bsplitter%7DB&th=L1%3BL2&fn=x%20y.avi"
                              "&sc=S1%3B%3BS3%3B&id=00112233445566778899aabbccddeeff";

QString serviceBase(quint16 port)
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

} // namespace

class DescriptionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void encodeDescriptionBody_data();
    void encodeDescriptionBody();
    void reportWithFileNameOnly_data();
    void reportWithFileNameOnly();
    void foldSendsReportsWithFileNamesOnly();
    void pageAddressCarriesTheIdAsItIs();
    void postDescriptionSendsTheForm();
    void postDescriptionTellsWhyItWasNotAccepted_data();
    void postDescriptionTellsWhyItWasNotAccepted();
};

void DescriptionTest::encodeDescriptionBody_data()
{
    QTest::addColumn<QList<FileRecord>>("records");
    QTest::addColumn<QStringList>("screenshotLinks");
    QTest::addColumn<QByteArray>("body");

    const QStringList links{u"S1"_s, u"S2"_s, u"S3"_s};
    // Ends in an encoded semicolon, unlike th, which has semicolons only between its links.
    const QByteArray sc = "&sc=S1%3BS2%3BS3%3B";

    QTest::newRow("worked example") << workedRecords() << workedLinks << workedBody;
    QTest::newRow("one record has no separators")
        << QList<FileRecord>{record(firstPrint, u"L1"_s, u"a.avi"_s, u"R"_s)} << links
        << "mi=R&th=L1&fn=a.avi" + sc + "&id=" + firstPrint.toLatin1();
    QTest::newRow("empty first sheet link keeps its place")
        << QList<FileRecord>{record(firstPrint, QString(), u"a"_s, u"R1"_s),
                             record(secondPrint, u"L2"_s, u"b"_s, u"R2"_s)}
        << links << "mi=R1%7Bsplitter%7DR2&th=%3BL2&fn=a" + sc + "&id=" + firstPrint.toLatin1();
    // An empty report or sheet link in the last record still leaves its separator: mi ends in
    // {splitter} and th in a semicolon, so the number of parts stays equal to the number of
    // records.
    QTest::newRow("empty last sheet link keeps its place")
        << QList<FileRecord>{record(firstPrint, u"L1"_s, u"a"_s, u"R1"_s),
                             record(secondPrint, QString(), u"b"_s, QString())}
        << links << "mi=R1%7Bsplitter%7D&th=L1%3B&fn=a" + sc + "&id=" + firstPrint.toLatin1();
    // Name and fingerprint are looked up separately, each from the first record that has one. Here
    // both come from the second record, and the third one's are ignored.
    QTest::newRow("first non-empty name and fingerprint")
        << QList<FileRecord>{record(QString(), u"L1"_s, QString(), u"R1"_s),
                             record(secondPrint, u"L2"_s, u"b"_s, u"R2"_s),
                             record(firstPrint, u"L3"_s, u"c"_s, u"R3"_s)}
        << links
        << "mi=R1%7Bsplitter%7DR2%7Bsplitter%7DR3&th=L1%3BL2%3BL3&fn=b" + sc +
               "&id=" + secondPrint.toLatin1();
    QTest::newRow("every fingerprint empty")
        << QList<FileRecord>{record(QString(), u"L1"_s, u"a"_s, u"R1"_s),
                             record(QString(), u"L2"_s, u"b"_s, u"R2"_s)}
        << links << "mi=R1%7Bsplitter%7DR2&th=L1%3BL2&fn=a" + sc + "&id=";
    // A space becomes %20 and not a plus, a plus becomes %2B, the tilde stays as it is, and both
    // bytes of the CR LF pair are kept as %0D%0A. Letters outside ASCII are encoded byte by byte,
    // so U+017C gives %C5%BC. An ampersand or equals sign inside a link is escaped, so it cannot
    // start a new key.
    QTest::newRow("UTF-8 bytes, line breaks, plus, space and tilde")
        << QList<FileRecord>{record(firstPrint, u"http://h/a+b.png"_s, u"\u017C~ x.mkv"_s,
                                    u"Format : caf\u00E9\r\nSize"_s)}
        << QStringList{u"a&b=c"_s, QString(), u"%/:"_s}
        << "mi=Format%20%3A%20caf%C3%A9%0D%0ASize&th=http%3A%2F%2Fh%2Fa%2Bb.png"
           "&fn=%C5%BC~%20x.mkv&sc=a%26b%3Dc%3B%3B%25%2F%3A%3B&id=" +
               firstPrint.toLatin1();
    // The text that separates two reports, inside a report or a name, stops separating them; a
    // zero-width space (UTF-8 E2 80 8B) stands before its closing brace.
    QTest::newRow("{splitter} in a report and a name")
        << QList<FileRecord>{record(firstPrint, u"L1"_s, u"a{splitter}b.mkv"_s,
                                    u"Title : x{splitter}y"_s),
                             record(secondPrint, u"L2"_s, u"c"_s, u"R2"_s)}
        << links
        << "mi=Title%20%3A%20x%7Bsplitter%E2%80%8B%7Dy%7Bsplitter%7DR2&th=L1%3BL2"
           "&fn=a%7Bsplitter%E2%80%8B%7Db.mkv" +
               sc + "&id=" + firstPrint.toLatin1();
    QTest::newRow("nothing at all keeps every key")
        << QList<FileRecord>{} << QStringList{} << QByteArray("mi=&th=&fn=&sc=&id=");
}

void DescriptionTest::encodeDescriptionBody()
{
    QFETCH(QList<FileRecord>, records);
    QFETCH(QStringList, screenshotLinks);
    QFETCH(QByteArray, body);

    // The leading colons reach the free function; without them the name would mean this slot.
    QCOMPARE(::encodeDescriptionBody(foldDescription(records, screenshotLinks)), body);
}

void DescriptionTest::reportWithFileNameOnly_data()
{
    QTest::addColumn<QString>("report");
    QTest::addColumn<QString>("published");

    // The x/y in the last line has a slash too, so these lines also show that only the "Complete
    // name" line is cut.
    const QString rest = u"Format                                   : Matroska\n"
                         u"Writing application                      : Lavf60.3.100 / x/y\n"_s;
    QTest::newRow("under a home folder")
        << u"General\nComplete name                            : /home/jan/Filmy/urlop 2026.mkv\n"_s +
               rest
        << u"General\nComplete name                            : urlop 2026.mkv\n"_s + rest;
    QTest::newRow("relative with folders")
        << u"Complete name : Filmy/lato/a.mp4\n"_s + rest << u"Complete name : a.mp4\n"_s + rest;
    QTest::newRow("name alone stays")
        << u"Complete name : a.mp4\n"_s + rest << u"Complete name : a.mp4\n"_s + rest;
    // The name itself holds " : ", so the value starts after the first separator and only the
    // folders up to the last slash go. The CR LF line ends stay as they were.
    QTest::newRow("separator and Polish letters in the name")
        << u"Complete name : /home/zoë/Wideo/źródło : część 1.avi\r\nFormat : AVI\r\n"_s
        << u"Complete name : źródło : część 1.avi\r\nFormat : AVI\r\n"_s;
    QTest::newRow("last line without a line break")
        << u"General\nComplete name : /tmp/x/b.webm"_s << u"General\nComplete name : b.webm"_s;
    QTest::newRow("every such line")
        << u"Complete name : /a/b.m2ts\n\nComplete name : /a/c.mpls\n"_s
        << u"Complete name : b.m2ts\n\nComplete name : c.mpls\n"_s;
    // The words occur here in the middle of a title, so the line and its path stay untouched.
    QTest::newRow("only at the start of a line")
        << u"Title : Complete name : /home/jan/x\n"_s << u"Title : Complete name : /home/jan/x\n"_s;
}

void DescriptionTest::reportWithFileNameOnly()
{
    QFETCH(QString, report);
    QFETCH(QString, published);

    QCOMPARE(::reportWithFileNameOnly(report), published);
}

void DescriptionTest::foldSendsReportsWithFileNamesOnly()
{
    // The cut must happen to each report before they are joined: the second "Complete name"
    // follows {splitter} directly and is no longer at the start of a line.
    const DescriptionForm form = foldDescription(
        {record(firstPrint, u"L1"_s, u"a.mkv"_s, u"Complete name : /home/jan/a.mkv\nSize : 1"_s),
         record(secondPrint, u"L2"_s, u"b.mkv"_s, u"Complete name : /home/jan/b.mkv"_s)},
        workedLinks);

    QCOMPARE(form.mi, u"Complete name : a.mkv\nSize : 1{splitter}Complete name : b.mkv"_s);
    QCOMPARE(form.fn, u"a.mkv"_s);
}

void DescriptionTest::pageAddressCarriesTheIdAsItIs()
{
    // An IPv6 host keeps its brackets and port; only the scheme is put in front.
    QCOMPARE(descriptionServiceBase(u"[::1]:8765"_s), u"http://[::1]:8765"_s);
    QCOMPARE(pageAddress(u"http://h:1"_s, firstPrint),
             u"http://h:1/generator/?id=00112233445566778899aabbccddeeff"_s);
    QCOMPARE(pageAddress(u"http://h:1"_s, QString()), u"http://h:1/generator/?id="_s);
}

void DescriptionTest::postDescriptionSendsTheForm()
{
    HttpPeer peer;
    QVERIFY(peer.listen());

    // A new RunCancel has not been canceled, so the post runs to its end.
    postDescription(workedBody, serviceBase(peer.port()), RunCancel());

    QCOMPARE(peer.requests().size(), 1);
    const HttpPeer::Request &request = peer.requests().first();
    QVERIFY2(request.head.startsWith("POST /generator/prepare.php HTTP/1.1\r\n"),
             request.head.constData());
    QCOMPARE(request.headerCount("Content-Type"), 1);
    QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(request.headerCount("Content-Length"), 1);
    // The length counts the encoded bytes: 26 for mi, 11 for th, 13 for fn, 17 for sc and 36 for
    // id, with their ampersands, make 103.
    QCOMPARE(request.header("Content-Length"), QByteArray("103"));
    QCOMPARE(request.body, workedBody);
    QCOMPARE(request.body.size(), 103);
}

void DescriptionTest::postDescriptionTellsWhyItWasNotAccepted_data()
{
    // A status of -1 makes the peer stall instead of answering. An empty refusal means that the
    // post was accepted, and refused sends it to a port where nobody listens.
    QTest::addColumn<bool>("refused");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("requestsSeen");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("accepted") << false << 200 << 1 << QString();
    // PORT is replaced by the real port in the test, as the peer gets a new one on each run. The 1
    // s in the text is the limit that the test passes to postDescription.
    QTest::newRow("never answered")
        << false << -1 << 1
        << u"serwer 127.0.0.1:PORT nie odpowiada albo odpowiada zbyt wolno: mniej niz 1024 bajtow w ciagu 1 s"_s;
    QTest::newRow("accepted, no content") << false << 204 << 1 << QString();
    QTest::newRow("server error") << false << 500 << 1 << u"HTTP 500"_s;
    QTest::newRow("redirect is not followed") << false << 302 << 1 << u"HTTP 302"_s;
    QTest::newRow("connection refused") << true << 0 << 0 << u"blad sieci: Connection refused"_s;
}

void DescriptionTest::postDescriptionTellsWhyItWasNotAccepted()
{
    QFETCH(bool, refused);
    QFETCH(int, status);
    QFETCH(int, requestsSeen);
    QFETCH(QString, refusal);
    // What the network layer says when a reply that already failed is stopped once more.
    QTest::failOnWarning(QRegularExpression(u"must only be called once"_s));

    HttpPeer peer;
    QVERIFY(peer.listen());
    HttpPeer::Reply reply;
    reply.status = status;
    reply.reason = "Whatever";
    // Each reply carries a target within the same peer, so following the 302 would show up as a
    // second request.
    reply.headers.append({"Location", peer.url(u"/generator/elsewhere"_s).toEncoded()});
    reply.body = "no";
    reply.stall = status == -1;
    peer.setReply(reply);
    quint16 port = peer.port();
    if (refused) {
        // Listening for a moment gives a port that was free. The server goes away at the end of
        // this block, so connecting to that port is refused, while the peer stays up and must see
        // no request.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        port = closed.serverPort();
    }

    const std::optional<QString> outcome =
        postDescription(workedBody, serviceBase(port), RunCancel(), 1);

    // No value means accepted and is compared as an empty string, which is what the accepted rows
    // expect.
    QCOMPARE(outcome.value_or(QString()),
             QString(refusal).replace(u"PORT"_s, QString::number(port)));
    QCOMPARE(peer.requests().size(), requestsSeen);
}

QTEST_MAIN(DescriptionTest)
#include "tst_description.moc"
