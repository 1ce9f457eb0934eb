// SPDX-License-Identifier: MIT
#include "harness.h"
#include "support/httppeer.h"

#include <QFile>
#include <QTest>

using namespace e2e;

// The closing phases when the services fail, stall or the user cancels, and when no browser can
// be opened.
class ServiceFailuresTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cancelDuringSheetUploadEndsTheRun();
    void cancelDuringScreenshotUploadsEndsTheRun();
    void failingServicesStillReachTheBrowser_data();
    void failingServicesStillReachTheBrowser();
    void withoutBrowserTheAddressIsShown();

private:
    QString pageAddress() const;
    QString browserAddress() const;

    // Has to stay above the two paths, whose initialisers call it. The videos are made once and
    // shared by the tests.
    Workspace videos;
    QString video = videos.path(QStringLiteral("clip.mkv"));
    QString otherVideo = videos.path(QStringLiteral("other clip.mp4"));
    // Replaced by init() before each test, so it is null until then and initTestCase() must not
    // use it.
    std::unique_ptr<Workspace> tools;
};

namespace {

// The reply that leaves a request pending, so that a test can cancel while opisgen is still
// waiting for the answer.
HttpPeer::Reply stall()
{
    HttpPeer::Reply reply;
    reply.stall = true;
    return reply;
}

} // namespace

void ServiceFailuresTest::initTestCase()
{
    QVERIFY(videos.isValid());
    QVERIFY(makeVideo(video, 20, QSize(320, 240)));
    QVERIFY(makeVideo(otherVideo, 20, QSize(320, 240)));
}

// Qt Test calls this before every test function and again for every data row. The new folder
// matters for browser.txt: one left by an earlier row would satisfy browserAddress() at once, even
// if no browser had been started this time.
void ServiceFailuresTest::init()
{
    tools = std::make_unique<Workspace>();
    tools->addRealTool(QStringLiteral("mediainfo"));
    tools->addRealTool(QStringLiteral("ffmpeg"));
    tools->addBrowser();
}

// The id is the MD5 of the first video's bytes, as 32 hex digits. The runs with two videos expect
// this same address, so the second file has no part in it.
QString ServiceFailuresTest::pageAddress() const
{
    return descriptionServiceBase() + QStringLiteral("/generator/?id=") +
           QString::fromLatin1(md5Hex(readFile(video)));
}

// What the fake browser was given, once it has been started; empty when it never was.
QString ServiceFailuresTest::browserAddress() const
{
    // The browser is a process of its own and may still be writing when opisgen has ended, hence
    // the wait. When no browser is expected, test for the file directly instead, since this would
    // use up the whole time limit.
    const QString file = tools->path(QStringLiteral("browser.txt"));
    if (!waitForFile(file))
        return {};
    return QString::fromUtf8(readFile(file)).trimmed();
}

void ServiceFailuresTest::cancelDuringSheetUploadEndsTheRun()
{
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
    peer.setReply(stall());

    Opisgen opisgen(*tools, {video, otherVideo});
    // The longer limit is needed because the first upload comes only after the tools have worked
    // through the first video. Once the request is in, the stalled sheet upload is what the key
    // press interrupts.
    QVERIFY(peer.waitForRequests(1, runTimeoutMs));
    const QString window = waitForWindow(QStringLiteral("Generowanie miniaturek..."));
    QVERIFY(!window.isEmpty());
    // Space presses the dialog's one button, "Anuluj", which has the keyboard focus.
    QVERIFY(pressKeys(window, {QStringLiteral("space")}));
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 1);
    // Still the one stalled request: the second video's sheet was never sent, nor was the
    // description.
    QCOMPARE(peer.requests().size(), 1);
    // The lines are joined because contains() on a list matches whole lines, while this looks for
    // the words anywhere.
    QVERIFY(!opisgen.stderrLines().join(QLatin1Char('\n')).contains(QStringLiteral("Final url")));
}

void ServiceFailuresTest::cancelDuringScreenshotUploadsEndsTheRun()
{
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
    // The sheet and the first screenshot go through; the second screenshot never gets an answer.
    peer.setResponder([](const HttpPeer::Request &request) {
        // The upload is recognised by the file name in its multipart header. The names count from
        // zero, so scr1.jpg is the second screenshot.
        if (request.body.contains("filename=\"scr1.jpg\""))
            return stall();
        return HttpPeer::linkPage("http://127.0.0.1/i/1");
    });

    Opisgen opisgen(*tools, {video});
    // The sheet, the first screenshot and the stalled second one.
    QVERIFY(peer.waitForRequests(3, runTimeoutMs));
    const QString window = waitForWindow(QStringLiteral("Generowanie miniaturek..."));
    QVERIFY(!window.isEmpty());
    QVERIFY(pressKeys(window, {QStringLiteral("Escape")}));
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 1);
    // No third screenshot, no submission and no browser.
    QCOMPARE(peer.requests().size(), 3);
    QVERIFY(!opisgen.stderrLines().join(QLatin1Char('\n')).contains(QStringLiteral("Final url")));
    QVERIFY(!QFile::exists(tools->path(QStringLiteral("browser.txt"))));
}

void ServiceFailuresTest::failingServicesStillReachTheBrowser_data()
{
    QTest::addColumn<bool>("peerAnswers");
    QTest::newRow("every answer a 500") << true;
    QTest::newRow("connection refused") << false;
}

// Losing every link must not stop the run: it still ends with code 0 and opens the page, whose
// address comes from the video and not from any answer.
void ServiceFailuresTest::failingServicesStillReachTheBrowser()
{
    QFETCH(bool, peerAnswers);
    HttpPeer peer;
    // In the other row the peer never listens, so nothing accepts connections on the port and they
    // are refused.
    if (peerAnswers) {
        QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
        HttpPeer::Reply failure;
        failure.status = 500;
        failure.reason = "Internal Server Error";
        failure.body = "no link here";
        peer.setReply(failure);
    }

    Opisgen opisgen(*tools, {video, otherVideo});
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 0);
    QVERIFY(opisgen.stderrLines().contains(QStringLiteral("Final url: ") + pageAddress()));
    QCOMPARE(browserAddress(), pageAddress());
    // Without a listening peer there are no requests to look at.
    if (!peerAnswers)
        return;
    // Every link is empty, yet each keeps its place in the form.
    QCOMPARE(peer.requests().size(), 6);
    // The six requests are two sheets, three screenshots and the submission. With empty links, the
    // two sheet links joined by ";" leave ";" and the three screenshot links, each followed by
    // one, leave ";;;", before percent-encoding.
    QCOMPARE(peer.requests().constLast().body,
             descriptionBody({QString::fromUtf8(publishedReport(video)),
                              QString::fromUtf8(publishedReport(otherVideo))},
                             {QString(), QString()}, QStringLiteral("clip.mkv"),
                             {QString(), QString(), QString()}, md5Hex(readFile(video))));
}

void ServiceFailuresTest::withoutBrowserTheAddressIsShown()
{
    // A folder of its own, because init() has already put the fake browser into the shared one.
    Workspace noBrowser;
    noBrowser.addRealTool(QStringLiteral("mediainfo"));
    noBrowser.addRealTool(QStringLiteral("ffmpeg"));
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
    peer.setReply(HttpPeer::linkPage("http://127.0.0.1/i/1"));

    Opisgen opisgen(noBrowser, {video});
    const QString box = waitForWindow(QStringLiteral("Blad"));
    QVERIFY(!box.isEmpty());
    // Selected either way and copied, the text comes out whole: the address is not broken.
    const QString text =
        QStringLiteral("Nie udalo sie otworzyc przegladarki, przejdz pod ten adres: ") +
        pageAddress();
    // Both copies need the box open, so they come before the Return that closes it.
    QCOMPARE(copiedBoxText(box, Selection::Keyboard), text);
    QCOMPARE(copiedBoxText(box, Selection::Mouse), text);
    // The submission went out before the box.
    QCOMPARE(peer.requests().size(), 5);
    // The fifth request, after the sheet and three screenshots.
    QCOMPARE(peer.requests().constLast().target, QByteArray("/generator/prepare.php"));
    QVERIFY(pressKeys(box, {QStringLiteral("Return")}));
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 0);
    QVERIFY(opisgen.stderrLines().contains(QStringLiteral("Final url: ") + pageAddress()));
}

// The .moc file is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(ServiceFailuresTest)
#include "servicefailurestest.moc"
