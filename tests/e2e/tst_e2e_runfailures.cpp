// SPDX-License-Identifier: MIT
#include "harness.h"
#include "support/httppeer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <cerrno>
#include <csignal>

using namespace e2e;

// The ways a run ends early or leaves a file out, forced with fake tools on opisgen's PATH.
class RunFailuresTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cancelDuringFrameCaptureEndsTheRun();
    void missingMediainfoEndsTheRunWithABox();
    void stuckFrameGrab_data();
    void stuckFrameGrab();
    void fileWithoutFramesIsSkipped_data();
    void fileWithoutFramesIsSkipped();

private:
    Workspace videos;
    QString goodVideo = videos.path(QStringLiteral("good.mkv"));
    QString brokenVideo = videos.path(QStringLiteral("broken.mkv"));
};

void RunFailuresTest::initTestCase()
{
    QVERIFY(videos.isValid());
    QVERIFY(makeVideo(goodVideo, 20, QSize(320, 240)));
    QVERIFY(makeVideo(brokenVideo, 20, QSize(320, 240)));
}

void RunFailuresTest::cancelDuringFrameCaptureEndsTheRun()
{
    Workspace tools;
    tools.addRealTool(QStringLiteral("mediainfo"));
    // The third grab waits until the test has pressed Escape, so the key is pending when the
    // window next handles its events.
    tools.addLoggingFfmpeg(QStringLiteral("  if [ \"$n\" -eq 3 ]; then\n"
                                          "    : > \"$WORK/grab3\"\n"
                                          "    while [ ! -e \"$WORK/go\" ]; do sleep 0.1; done\n"
                                          "  fi"));
    tools.addBrowser();
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));

    Opisgen opisgen(tools, {goodVideo});
    QVERIFY(waitForFile(tools.path(QStringLiteral("grab3"))));
    const QString window = waitForWindow(QStringLiteral("Generowanie miniaturek..."));
    QVERIFY(!window.isEmpty());
    QVERIFY(pressKeys(window, {QStringLiteral("Escape")}));
    QFile go(tools.path(QStringLiteral("go")));
    QVERIFY(go.open(QIODevice::WriteOnly));
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 1);
    // The grabs beside the waiting one may have gone on until the cancel; nothing is sent.
    QVERIFY(tools.grabs().size() >= 3);
    QVERIFY(tools.grabs().size() <= 9);
    QCOMPARE(peer.requests().size(), 0);
}

namespace {

// The box of a failed tool: its text, with the file below it.
void checkToolFailureBox(const QString &box, const QString &tool, const QString &path)
{
    const BoxTexts report = boxTexts(box);
    QCOMPARE(report.text, QStringLiteral("Nie udalo sie uruchomic programu %1 albo nie skonczyl "
                                         "on pracy w ciagu 30 s.")
                              .arg(tool));
    QCOMPARE(report.informativeText, path);
}

} // namespace

void RunFailuresTest::missingMediainfoEndsTheRunWithABox()
{
    Workspace tools;
    tools.addLoggingFfmpeg();
    tools.addBrowser();
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));

    Opisgen opisgen(tools, {goodVideo});
    const QString box = waitForWindow(QStringLiteral("Blad"));
    QVERIFY(!box.isEmpty());
    checkToolFailureBox(box, QStringLiteral("mediainfo"), goodVideo);
    QVERIFY(pressKeys(box, {QStringLiteral("Return")}));
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 2);
    const QStringList lines = opisgen.stderrLines();
    QCOMPARE(lines.count(QStringLiteral("Could not start mediainfo")), 1);
    QVERIFY(!lines.contains(QStringLiteral("Could not start ffmpeg")));
    QVERIFY(!QFile::exists(tools.path(QStringLiteral("grabs.txt"))));
    QCOMPARE(peer.requests().size(), 0);
}

void RunFailuresTest::stuckFrameGrab_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("cancelled with Escape") << true;
    QTest::newRow("left to the time limit") << false;
}

// The third grab never ends. A cancel must be acted on at once, the time limit must end the run
// with a box; either way the stuck ffmpeg is killed and nothing is sent.
void RunFailuresTest::stuckFrameGrab()
{
    QFETCH(bool, cancel);
    Workspace tools;
    tools.addRealTool(QStringLiteral("mediainfo"));
    tools.addLoggingFfmpeg(QStringLiteral("  if [ \"$n\" -eq 3 ]; then\n"
                                          "    echo $$ > \"$WORK/grab3.part\"\n"
                                          "    mv \"$WORK/grab3.part\" \"$WORK/grab3.pid\"\n"
                                          "    exec sleep 300\n"
                                          "  fi"));
    tools.addBrowser();
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));

    Opisgen opisgen(tools, {goodVideo});
    const QString pidFile = tools.path(QStringLiteral("grab3.pid"));
    QVERIFY(waitForFile(pidFile));
    QElapsedTimer sinceCancel;
    if (cancel) {
        const QString window = waitForWindow(QStringLiteral("Generowanie miniaturek..."));
        QVERIFY(!window.isEmpty());
        QVERIFY(pressKeys(window, {QStringLiteral("Escape")}));
        sinceCancel.start();
    } else {
        const QString box = waitForWindow(QStringLiteral("Blad"));
        QVERIFY(!box.isEmpty());
        checkToolFailureBox(box, QStringLiteral("ffmpeg"), goodVideo);
        QVERIFY(pressKeys(box, {QStringLiteral("Return")}));
    }
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    if (cancel) {
        qInfo("cancel to exit: %lld ms", sinceCancel.elapsed());
        // Bounded, not a wait for the 300 s grab or the 30 s limit.
        QVERIFY2(sinceCancel.elapsed() < 10000, "the cancel waited for the tool");
    }
    QCOMPARE(opisgen.exitCode(), cancel ? 1 : 2);
    QCOMPARE(opisgen.stderrLines().contains(QStringLiteral("Could not start ffmpeg")), !cancel);
    // The other grabs run beside the stuck one: left to the limit, every one of them ends first.
    if (cancel)
        QVERIFY(tools.grabs().size() >= 3);
    else
        QCOMPARE(tools.grabs().size(), 9);
    QCOMPARE(peer.requests().size(), 0);
    const pid_t grab = readFile(pidFile).trimmed().toInt();
    QVERIFY(grab > 0);
    QCOMPARE(::kill(grab, 0), -1);
    QCOMPARE(errno, ESRCH);
}

void RunFailuresTest::fileWithoutFramesIsSkipped_data()
{
    QTest::addColumn<bool>("goodFileFollows");
    QTest::newRow("only that file") << false;
    QTest::newRow("a good file after it") << true;
}

void RunFailuresTest::fileWithoutFramesIsSkipped()
{
    QFETCH(bool, goodFileFollows);
    Workspace tools;
    tools.addRealTool(QStringLiteral("mediainfo"));
    // Every grab of the broken file writes nothing, so none of its frames decodes.
    tools.addLoggingFfmpeg(QStringLiteral("  case \"$4\" in *broken*) exit 0;; esac"));
    tools.addBrowser();
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
    peer.setResponder(HttpPeer::numberedLinks());

    QStringList arguments{brokenVideo};
    if (goodFileFollows)
        arguments.append(goodVideo);
    Opisgen opisgen(tools, arguments);
    const QString box = waitForWindow(QStringLiteral("Blad"));
    QVERIFY(!box.isEmpty());
    QCOMPARE(messageBoxText(box), QStringLiteral("Nie mozna utworzyc miniaturek!"));
    QVERIFY(pressKeys(box, {QStringLiteral("Return")}));
    // The file's own box has said it all: no summary box follows (the run would wait for it).
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    // With the good file the page is prepared, but without the broken one.
    QCOMPARE(opisgen.exitCode(), goodFileFollows ? 3 : 2);
    QVERIFY(opisgen.stderrLines().contains(
        QStringLiteral("Skipped %1: no frame could be decoded").arg(brokenVideo)));
    QCOMPARE(tools.grabs().size(), goodFileFollows ? 18 : 9);
    if (!goodFileFollows) {
        QCOMPARE(peer.requests().size(), 0);
        return;
    }
    // The run goes on with the good file alone: one sheet, three screenshots, one record.
    QCOMPARE(peer.requests().size(), 5);
    const HttpPeer::Request submission = peer.requests().constLast();
    QCOMPARE(submission.target, QByteArray("/generator/prepare.php"));
    QCOMPARE(submission.body,
             descriptionBody({QString::fromUtf8(publishedReport(goodVideo))},
                             {QStringLiteral("http://127.0.0.1/i/1")}, QStringLiteral("good.mkv"),
                             {QStringLiteral("http://127.0.0.1/i/2"),
                              QStringLiteral("http://127.0.0.1/i/3"),
                              QStringLiteral("http://127.0.0.1/i/4")},
                             md5Hex(readFile(goodVideo))));
}

QTEST_MAIN(RunFailuresTest)
#include "tst_e2e_runfailures.moc"
