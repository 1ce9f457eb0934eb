// SPDX-License-Identifier: MIT
#include "harness.h"
#include "support/httppeer.h"

#include <QFile>
#include <QTest>

using namespace e2e;

// The ways a run ends early or leaves a file out, forced with fake tools on opisgen's PATH.
class RunFailuresTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cancelDuringFrameCaptureEndsTheRun();
    void missingMediainfoEndsTheRunQuietly();
    void fileWithoutFramesIsSkipped_data();
    void fileWithoutFramesIsSkipped();

private:
    // Declared before the two paths because members are initialised in declaration order and both
    // initialisers call videos.path(). It holds the videos alone; each test builds its own tool
    // folder, so the grabs logged by one run are not counted in another.
    Workspace videos;
    QString goodVideo = videos.path(QStringLiteral("good.mkv"));
    // A sound video like the other. What sets it apart is its name: the fake ffmpeg of
    // fileWithoutFramesIsSkipped() matches "broken" in the input path, so renaming the file would
    // let its grabs succeed.
    QString brokenVideo = videos.path(QStringLiteral("broken.mkv"));
};

// Qt Test runs this once before the tests, and a failure here keeps them from running, so they can
// rely on both videos being there.
void RunFailuresTest::initTestCase()
{
    QVERIFY(videos.isValid());
    QVERIFY(makeVideo(goodVideo, 20, QSize(320, 240)));
    QVERIFY(makeVideo(brokenVideo, 20, QSize(320, 240)));
}

// Test and fake ffmpeg take turns through two marker files. The third grab creates grab3 and loops
// until go exists; the test waits for grab3, presses Escape and only then creates go. Creating go
// earlier would let the run move on before the key arrives.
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
    // The peer listens although no request is expected: with nothing on the port, an attempt to
    // send would be refused instead of counted, and the zero at the end would prove nothing.
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));

    Opisgen opisgen(tools, {goodVideo});
    QVERIFY(waitForFile(tools.path(QStringLiteral("grab3"))));
    const QString window = waitForWindow(QStringLiteral("Generowanie miniaturek..."));
    QVERIFY(!window.isEmpty());
    QVERIFY(pressKeys(window, {QStringLiteral("Escape")}));
    // Opening the file for writing is enough to create it, and the shell loop tests only that it
    // exists.
    QFile go(tools.path(QStringLiteral("go")));
    QVERIFY(go.open(QIODevice::WriteOnly));
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    // Checked before the exit code, which QProcess defines only for a process that did not crash.
    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 1);
    // The cancel is seen at the update after the third frame: no fourth grab, nothing sent.
    QCOMPARE(tools.grabs().size(), 3);
    QCOMPARE(peer.requests().size(), 0);
}

// The tool folder is opisgen's only PATH, so leaving mediainfo out of it makes its start fail even
// on a machine that has it installed.
void RunFailuresTest::missingMediainfoEndsTheRunQuietly()
{
    Workspace tools;
    tools.addLoggingFfmpeg();
    tools.addBrowser();
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));

    Opisgen opisgen(tools, {goodVideo});
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 0);
    const QStringList lines = opisgen.stderrLines();
    // Both checks compare whole lines. The count of 1 also fails when the message is repeated.
    QCOMPARE(lines.count(QStringLiteral("Could not start mediainfo")), 1);
    QVERIFY(!lines.contains(QStringLiteral("Could not start ffmpeg")));
    // The logging ffmpeg creates grabs.txt at its first frame grab, so a missing file means that
    // no frame was asked for.
    QVERIFY(!QFile::exists(tools.path(QStringLiteral("grabs.txt"))));
    QCOMPARE(peer.requests().size(), 0);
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
    int uploads = 0;
    peer.setResponder([&uploads](const HttpPeer::Request &request) {
        // Only image uploads take a number. The first, the sheet, gets /i/1 and the three
        // screenshots get /i/2 to /i/4, which the expected form at the end relies on.
        if (request.target != "/up.php")
            return HttpPeer::Reply{};
        return HttpPeer::linkPage("http://127.0.0.1/i/" + QByteArray::number(++uploads));
    });

    QStringList arguments{brokenVideo};
    if (goodFileFollows)
        arguments.append(goodVideo);
    Opisgen opisgen(tools, arguments);
    const QString box = waitForWindow(QStringLiteral("Blad"));
    QVERIFY(!box.isEmpty());
    QCOMPARE(messageBoxText(box), QStringLiteral("Nie mozna utworzyc miniaturek!"));
    QVERIFY(pressKeys(box, {QStringLiteral("Return")}));
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 0);
    // The wrapper logs a grab before it runs the injected lines, so the grabs that exit early
    // count too: 9 for the broken file, and 9 more when the good one follows.
    QCOMPARE(tools.grabs().size(), goodFileFollows ? 18 : 9);
    if (!goodFileFollows) {
        QCOMPARE(peer.requests().size(), 0);
        // Leaving here also keeps constLast() below from being called on an empty list.
        return;
    }
    // The run goes on with the good file alone: one sheet, three screenshots, one record.
    QCOMPARE(peer.requests().size(), 5);
    const HttpPeer::Request submission = peer.requests().constLast();
    QCOMPARE(submission.target, QByteArray("/generator/prepare.php"));
    // The whole body is compared, so any trace of the broken file would show. Its report is
    // absent, and the file name and MD5 are those of the good video, although the broken one came
    // first on the command line.
    QCOMPARE(submission.body,
             descriptionBody({QString::fromUtf8(publishedReport(goodVideo))},
                             {QStringLiteral("http://127.0.0.1/i/1")}, QStringLiteral("good.mkv"),
                             {QStringLiteral("http://127.0.0.1/i/2"),
                              QStringLiteral("http://127.0.0.1/i/3"),
                              QStringLiteral("http://127.0.0.1/i/4")},
                             md5Hex(readFile(goodVideo))));
}

QTEST_MAIN(RunFailuresTest)
#include "runfailurestest.moc"
