// SPDX-License-Identifier: MIT
#include "upload/refusalmessage.h"

#include <QTest>

using namespace Qt::StringLiterals;

// Checks how the body of a refused request becomes one short line of plain text, and which HTTP
// statuses count as a refusal. The table pairs raw reply bytes with the exact message expected,
// from well-formed pages to broken markup and stray bytes. A separate test feeds very long replies
// and checks the length bound. The functions under test work on their arguments alone, so the
// tests share no state and need no order.
class RefusalMessageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void plainTextOfTheReply_data();
    void plainTextOfTheReply();
    void hugeRepliesGiveABoundedMessage();
    void onlyRefusalsAreRead();
};

void RefusalMessageTest::plainTextOfTheReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");

    // The first paragraph wins; the title and the heading, which just repeat the status, are left
    // out.
    QTest::newRow("the service's message page")
        << QByteArray("<!DOCTYPE html>\n<html lang=\"pl\">\n<head><meta charset=\"utf-8\">"
                      "<title>429</title></head>\n<body>\n<h1>429</h1>\n<p>Za duzo nowych wersji "
                      "(najwiecej 20); sprobuj ponownie za 3412 s</p>\n</body>\n</html>\n")
        << u"Za duzo nowych wersji (najwiecej 20); sprobuj ponownie za 3412 s"_s;
    // Since tags go first, "&lt;i&gt;" survives as the text "<i>". Unknown names, zero and the
    // lone surrogate 0xD800 stay as written.
    QTest::newRow("references decoded after the tags are gone")
        << QByteArray("<p class=x>a &amp; b &lt;i&gt; &#39;c&#x27; &quot;&#261;&quot; &bogus; "
                      "&#0; &#xD800;</p>")
        << u"a & b <i> 'c' \"\u0105\" &bogus; &#0; &#xD800;"_s;
    // The line break tag leaves a space, so the words around it do not run together; the second
    // paragraph is ignored.
    QTest::newRow("tags inside the paragraph")
        << QByteArray("<p>Limit <b>20</b><br>na godzine</p><p>second</p>")
        << u"Limit 20 na godzine"_s;
    QTest::newRow("a paragraph that is never closed")
        << QByteArray("<h1>507</h1><p>Za malo miejsca\r\n  na dysku")
        << u"Za malo miejsca na dysku"_s;
    QTest::newRow("no paragraph: the page's text without its head and scripts")
        << QByteArray("<html><head><title>T</title><style>p{}</style></head><body>"
                      "<script>alert(1)</script><h1>Too Many Requests</h1></body></html>")
        << u"Too Many Requests"_s;
    QTest::newRow("plain text") << QByteArray("rate limited\n") << u"rate limited"_s;
    // A run of such characters gives one space: 0x01 and 0x1B together become the gap before
    // "[31m", and U+202E the one before "g".
    QTest::newRow("control and format characters folded")
        << QByteArray("<p>a\x01\x1b[31mb\te\xe2\x80\xaeg</p>") << u"a [31mb e g"_s;
    QTest::newRow("bytes that are not UTF-8")
        << QByteArray("<p>x\xff\xfey</p>") << u"x\ufffd\ufffdy"_s;
    // The length, 3 + 3 + 4 = 10, is given so that the literal does not end at its zero byte.
    QTest::newRow("a zero byte") << QByteArray("<p>a\0b</p>", 10) << u"a b"_s;
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("only markup") << QByteArray("<html><body><p> </p></body></html>") << QString();
    QTest::newRow("an unclosed tag") << QByteArray("<p>before <a href=\"x") << u"before"_s;
}

void RefusalMessageTest::plainTextOfTheReply()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    QCOMPARE(refusalMessage(body), message);
}

void RefusalMessageTest::hugeRepliesGiveABoundedMessage()
{
    // A long paragraph is cut to the bound, never inside a character of two UTF-16 units.
    const QString emoji = u"\U0001F600"_s;
    // Each emoji takes two UTF-16 units, so the text is 2000 units long.
    QString longText;
    for (int i = 0; i < 1000; ++i)
        longText += emoji;
    const QString cut = refusalMessage("<p>" + longText.toUtf8() + "</p>");
    QVERIFY(cut.size() <= maxRefusalMessageLength);
    QVERIFY(cut.endsWith(u"..."_s));
    // With the three dots taken off, a high surrogate at the end would mean that a pair was cut in
    // half.
    QVERIFY(!cut.chopped(3).back().isHighSurrogate());

    // Megabytes of what makes patterns read on to the end take little time: only the head is
    // read, and what lies beyond it is never seen.
    for (const QByteArray &unit : {QByteArray("<p "), QByteArray("<head "), QByteArray("&#")}) {
        // About 4 MiB of one unfinished piece of markup, with the only complete paragraph at the
        // very end.
        const QByteArray hostile = unit.repeated(4 * 1024 * 1024 / unit.size()) + "<p>late</p>";
        QElapsedTimer timer;
        timer.start();
        const QString message = refusalMessage(hostile);
        QVERIFY(message.size() <= maxRefusalMessageLength);
        QVERIFY(!message.contains(u"late"_s));
        // The time is logged and not compared, so a slow machine does not fail the test.
        qInfo("%s x %lld: %lld ms", unit.constData(), qlonglong(hostile.size() / unit.size()),
              qlonglong(timer.elapsed()));
    }
}

void RefusalMessageTest::onlyRefusalsAreRead()
{
    for (const int status : {429, 507})
        QVERIFY(isRefusalStatus(status));
    // Other error codes do not count, not even the related 413 and 503.
    for (const int status : {200, 400, 404, 413, 500, 503})
        QVERIFY(!isRefusalStatus(status));
}

QTEST_APPLESS_MAIN(RefusalMessageTest)
#include "tst_refusalmessage.moc"
