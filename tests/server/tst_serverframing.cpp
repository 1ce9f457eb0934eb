// SPDX-License-Identifier: MIT
#include "server/http/requestframing.h"

#include <QTest>

namespace {

// Checks how a request's headers decide the reading of its body, and how a chunked body is
// measured as it arrives. The planBody rows are header lines, turned here into the HTTP library's
// header map by cutting at the first colon and trimming the value, then judged against a limit of
// 4096 bytes. The chunkedBody rows are raw bodies fed to a meter with a limit of 10 bytes, once
// whole and once byte by byte, and both ways must agree.
httplib::Headers headersOf(const QList<QByteArray> &lines)
{
    httplib::Headers headers;
    for (const QByteArray &line : lines) {
        const qsizetype colon = line.indexOf(':');
        // The map allows several entries under one name, so a repeated Content-Length reaches
        // planBody() twice, as the row with two lengths needs.
        headers.emplace(line.left(colon).toStdString(),
                        line.mid(colon + 1).trimmed().toStdString());
    }
    return headers;
}

using Verdict = ChunkedBodyMeter::Verdict;

} // namespace

// Table columns hold their values through Qt's meta-type system. The macro has to stand at global
// scope, hence after the unnamed namespace is closed.
Q_DECLARE_METATYPE(BodyFraming)
Q_DECLARE_METATYPE(ChunkedBodyMeter::Verdict)

class ServerFramingTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void planBody_data();
    void planBody();
    void chunkedBody_data();
    void chunkedBody();
};

// A refusal of 0 means the body may be read; otherwise it is the HTTP status to answer with. In
// refused rows framing and length are fillers that planBody() does not compare.
void ServerFramingTest::planBody_data()
{
    QTest::addColumn<QList<QByteArray>>("headers");
    QTest::addColumn<int>("refusal");
    QTest::addColumn<BodyFraming>("framing");
    QTest::addColumn<qulonglong>("length");
    const qulonglong none = 0;
    QTest::newRow("no body") << QList<QByteArray>{} << 0 << BodyFraming::None << none;
    QTest::newRow("length") << QList<QByteArray>{"Content-Length: 1000"} << 0 << BodyFraming::Length
                            << qulonglong(1000);
    // The limit itself is still allowed, and 4097 in the next row is the first length refused. The
    // lower-case name shows that header names match in either case.
    QTest::newRow("length at the limit") << QList<QByteArray>{"content-length: 4096"} << 0
                                         << BodyFraming::Length << qulonglong(4096);
    QTest::newRow("length over the limit")
        << QList<QByteArray>{"Content-Length: 4097"} << 413 << BodyFraming::None << none;
    // The number fits no 64-bit integer, so it counts as malformed (400) and not as too large
    // (413).
    QTest::newRow("length beyond 64 bits")
        << QList<QByteArray>{"Content-Length: 99999999999999999999999"} << 400 << BodyFraming::None
        << none;
    // A length of zero is planned like a request without a body, so there is nothing to wait for.
    QTest::newRow("zero length") << QList<QByteArray>{"Content-Length: 0"} << 0 << BodyFraming::None
                                 << none;
    QTest::newRow("negative length")
        << QList<QByteArray>{"Content-Length: -1"} << 400 << BodyFraming::None << none;
    // Repeated lengths are refused even when they agree.
    QTest::newRow("two lengths") << QList<QByteArray>{"Content-Length: 10", "Content-Length: 10"}
                                 << 400 << BodyFraming::None << none;
    QTest::newRow("chunked") << QList<QByteArray>{"Transfer-Encoding: Chunked"} << 0
                             << BodyFraming::Chunked << none;
    // Two ways to find the end of one body could disagree, so neither is preferred and the request
    // is refused.
    QTest::newRow("chunked and a length")
        << QList<QByteArray>{"Transfer-Encoding: chunked", "Content-Length: 10"} << 400
        << BodyFraming::None << none;
    // Only chunked on its own is understood; a list that merely ends in it gets 501.
    QTest::newRow("other transfer coding") << QList<QByteArray>{"Transfer-Encoding: gzip, chunked"}
                                           << 501 << BodyFraming::None << none;
    QTest::newRow("gzip") << QList<QByteArray>{"Content-Encoding: gzip", "Content-Length: 300"}
                          << 415 << BodyFraming::None << none;
    // 999999 is over the limit as well, so this row fixes the order: the coding is judged before
    // the size, giving 415 and not 413.
    QTest::newRow("gzip over the limit")
        << QList<QByteArray>{"Content-Encoding: gzip", "Content-Length: 999999"} << 415
        << BodyFraming::None << none;
    QTest::newRow("deflate, chunked")
        << QList<QByteArray>{"Content-Encoding: deflate", "Transfer-Encoding: chunked"} << 415
        << BodyFraming::None << none;
    // Identity means the content is not encoded, so it passes where gzip and deflate do not.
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
    if (refusal != 0)
        return;
    QCOMPARE(plan.framing, framing);
    QCOMPARE(qulonglong(plan.length), length);
}

void ServerFramingTest::chunkedBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Verdict>("verdict");
    QTest::addColumn<qulonglong>("payload");
    // The limit is 10 bytes of payload.
    QTest::newRow("empty body") << QByteArray("0\r\n\r\n") << Verdict::Complete << qulonglong(0);
    // The sizes 3 and 7 add up to exactly the limit. The seven data bytes include two line breaks,
    // so the meter has to pass over data by count and not look for line ends in it. The extension
    // after the semicolon is ignored.
    QTest::newRow("two chunks") << QByteArray("3\r\nabc\r\n7;ext=\"x\"\r\n\r\n--\r\n-\r\n0\r\n\r\n")
                                << Verdict::Complete << qulonglong(10);
    QTest::newRow("upper-case hex with zeros")
        << QByteArray("00A\r\n0123456789\r\n0\r\n\r\n") << Verdict::Complete << qulonglong(10);
    // The payload is 3 although only two data bytes came: a chunk counts in full as soon as its
    // size line is complete.
    QTest::newRow("unfinished") << QByteArray("3\r\nab") << Verdict::Reading << qulonglong(3);
    // Hexadecimal b is 11, one over the limit. The verdict falls on the size line, before any
    // data, and the refused chunk is not counted.
    QTest::newRow("one chunk over the limit")
        << QByteArray("b\r\n") << Verdict::TooLarge << qulonglong(0);
    // 5 and 5 reach the limit of 10; the third chunk would make 11, so the payload stays at 10.
    QTest::newRow("many chunks over the limit")
        << QByteArray("5\r\naaaaa\r\n5\r\nbbbbb\r\n1\r\n") << Verdict::TooLarge << qulonglong(10);
    // This is 2 to the power of 64 in hexadecimal. In a 64-bit counter it would wrap to 0 and pass
    // for the last chunk.
    QTest::newRow("size beyond 64 bits")
        << QByteArray("10000000000000000\r\n") << Verdict::TooLarge << qulonglong(0);
    QTest::newRow("no size") << QByteArray(";x\r\n") << Verdict::Malformed << qulonglong(0);
    // Library number parsers often accept this prefix, but a chunk size consists of digits alone.
    QTest::newRow("0x prefix") << QByteArray("0x3\r\nabc\r\n") << Verdict::Malformed
                               << qulonglong(0);
    QTest::newRow("bare line feed")
        << QByteArray("3\nabc\r\n") << Verdict::Malformed << qulonglong(0);
    // After three data bytes a carriage return is due and d comes instead. The chunk was already
    // counted, hence the payload of 3.
    QTest::newRow("data longer than its size")
        << QByteArray("3\r\nabcd\r\n") << Verdict::Malformed << qulonglong(3);
    // Fields after the last chunk are refused, not skipped.
    QTest::newRow("trailer") << QByteArray("0\r\nX-A: b\r\n\r\n") << Verdict::Malformed
                             << qulonglong(0);
    // The line never ends, so the meter must give up on its length instead of reading on. The
    // announced size of 1 is not counted, as its line was never completed.
    QTest::newRow("endless extension")
        << "1;" + QByteArray(2000, 'e') << Verdict::Malformed << qulonglong(0);
}

void ServerFramingTest::chunkedBody()
{
    QFETCH(QByteArray, body);
    QFETCH(Verdict, verdict);
    QFETCH(qulonglong, payload);

    ChunkedBodyMeter whole(10);
    QCOMPARE(whole.feed(body.constData(), size_t(body.size())), verdict);
    QCOMPARE(qulonglong(whole.payload()), payload);

    // The same verdict whatever pieces the body arrives in.
    ChunkedBodyMeter byByte(10);
    // Feeding goes on after a verdict has fallen. In "3\r\nabcd\r\n" the d settles it, and the two
    // bytes after it must change neither verdict nor payload.
    for (const char c : body)
        byByte.feed(&c, 1);
    QCOMPARE(byByte.verdict(), verdict);
    QCOMPARE(qulonglong(byByte.payload()), payload);
}

QTEST_GUILESS_MAIN(ServerFramingTest)
#include "tst_serverframing.moc"
