// SPDX-License-Identifier: MIT
#include "harness.h"
#include "support/httppeer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <cerrno>
#include <csignal>

using namespace e2e;
using namespace Qt::StringLiterals;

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
    void toolOverItsLimitLeavesOutOneFile_data();
    void toolOverItsLimitLeavesOutOneFile();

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
void checkToolFailureBox(const QString &box, const QString &tool, const QString &path,
                         int limitSeconds = 30)
{
    const BoxTexts report = boxTexts(box);
    QCOMPARE(report.text, QStringLiteral("Nie udalo sie uruchomic programu %1 albo nie skonczyl "
                                         "on pracy w ciagu %2 s.")
                              .arg(tool)
                              .arg(limitSeconds));
    QCOMPARE(report.informativeText, path);
}

// A short tool time limit, so that a test of it need not wait the default 30 s.
bool setToolTimeLimit(const Workspace &workspace, int seconds)
{
    QFile settings(workspace.settingsFile());
    return settings.open(QIODevice::Append) &&
           settings.write(QByteArray("toolTimeLimitSeconds=") + QByteArray::number(seconds) +
                          '\n') > 0;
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

// The third grab never ends. A cancel must be acted on at once; the time limit leaves out the one
// file given, which ends the run with its box; either way the stuck ffmpeg is killed and nothing
// is sent.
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
    QVERIFY(setToolTimeLimit(tools, 5));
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
        checkToolFailureBox(box, QStringLiteral("ffmpeg"), goodVideo, 5);
        QVERIFY(pressKeys(box, {QStringLiteral("Return")}));
    }
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    if (cancel) {
        qInfo("cancel to exit: %lld ms", sinceCancel.elapsed());
        // Bounded, not a wait for the 300 s grab or the time limit.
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

void RunFailuresTest::toolOverItsLimitLeavesOutOneFile_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("hangWhen");
    // A grab has the path as $4, the duration probe as $2, mediainfo as $1.
    QTest::newRow("the frame grabs")
        << u"ffmpeg"_s << u"[ \"$1\" = -ss ] && case \"$4\" in *slow*) true;; *) false;; esac"_s;
    QTest::newRow("the duration probe")
        << u"ffmpeg"_s << u"[ \"$1\" = -i ] && case \"$2\" in *slow*) true;; *) false;; esac"_s;
    QTest::newRow("mediainfo") << u"mediainfo"_s
                               << u"case \"$1\" in *slow*) true;; *) false;; esac"_s;
}

// The middle of three files has a tool that never ends: with a short limit the file is left out,
// its tools killed, nothing of it uploaded, and the run goes on with the third and ends with 3,
// the summary box naming the file and the limit.
void RunFailuresTest::toolOverItsLimitLeavesOutOneFile()
{
    QFETCH(QString, tool);
    QFETCH(QString, hangWhen);
    const QString slowVideo = videos.path(u"slow.mkv"_s);
    const QString thirdVideo = videos.path(u"third.mkv"_s);
    QVERIFY(QFile::exists(slowVideo) || makeVideo(slowVideo, 20, QSize(320, 240)));
    QVERIFY(QFile::exists(thirdVideo) || makeVideo(thirdVideo, 20, QSize(320, 240)));
    Workspace tools;
    tools.addWrappedTool(
        tool, u"if %1; then echo $$ >> \"$WORK/hung.pids\"; exec sleep 300; fi"_s.arg(hangWhen));
    tools.addRealTool(tool == u"mediainfo" ? u"ffmpeg"_s : u"mediainfo"_s);
    tools.addBrowser();
    QVERIFY(setToolTimeLimit(tools, 3));
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
    peer.setResponder(HttpPeer::numberedLinks());

    Opisgen opisgen(tools, {goodVideo, slowVideo, thirdVideo});
    const QString box = waitForWindow(u"Blad"_s);
    QVERIFY(!box.isEmpty());
    const BoxTexts summary = boxTexts(box);
    QCOMPARE(summary.text, u"Strona zostala przygotowana bez tych plikow:"_s);
    QCOMPARE(summary.informativeText, u"%1 (przekroczono limit czasu 3 s)"_s.arg(slowVideo));
    QVERIFY(pressKeys(box, {u"Return"_s}));
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 3);
    const QStringList lines = opisgen.stderrLines();
    QVERIFY2(lines.contains(u"Skipped %1: a tool went over its time limit (przekroczono limit "
                            "czasu 3 s)"_s.arg(slowVideo)),
             qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY(lines.contains(tool == u"mediainfo" ? u"Could not start mediainfo"_s
                                                : u"Could not start ffmpeg"_s));
    // Two sheets, three screenshots of their frames, and the description of the two files.
    QCOMPARE(peer.requests().size(), 6);
    const HttpPeer::Request submission = peer.requests().constLast();
    const QByteArray body = submission.body;
    QVERIFY(body.contains("good.mkv"));
    QVERIFY(!body.contains("slow.mkv"));
    QVERIFY(body.contains("third.mkv"));
    // Every stuck tool was killed.
    for (const QByteArray &pid : readFile(tools.path(u"hung.pids"_s)).split('\n')) {
        if (pid.trimmed().isEmpty())
            continue;
        QCOMPARE(::kill(pid.trimmed().toInt(), 0), -1);
        QCOMPARE(errno, ESRCH);
    }
}

QTEST_MAIN(RunFailuresTest)
#include "tst_e2e_runfailures.moc"
