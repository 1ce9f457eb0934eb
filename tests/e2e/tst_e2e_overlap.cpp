// SPDX-License-Identifier: MIT
#include "harness.h"
#include "support/httppeer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>

using namespace e2e;

// Frame grabs side by side and the next file's tools running while a sheet uploads, watched from
// outside: whatever order the work is done in, opisgen sends exactly what it sends when every step
// waits for the one before, in the same order, and a cancel stops everything that runs.
class OverlapTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void overlappedRunSendsWhatASequentialRunSends();
    void cancelDuringAnUploadStopsTheNextFilesTools();

private:
    struct Sent
    {
        int exitCode = -1;
        QList<QByteArray> uploads; // name, type and payload of every image, in order
        QByteArray description;
    };
    // What a run on the two videos sends to a peer that answers every upload with a link;
    // beforeFirstLink, if any, runs before the first one is answered.
    Sent sentBy(const Workspace &tools, const QProcessEnvironment &environment,
                const std::function<void()> &beforeFirstLink);

    Workspace videos;
    QString firstVideo = videos.path(QStringLiteral("first.mkv"));
    QString secondVideo = videos.path(QStringLiteral("second.mkv"));
};

namespace {

QStringList linesOf(const QString &path)
{
    return QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool isGone(pid_t pid)
{
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

} // namespace

void OverlapTest::initTestCase()
{
    QVERIFY(videos.isValid());
    QVERIFY(makeVideo(firstVideo, 150, QSize(320, 240)));
    QVERIFY(makeVideo(secondVideo, 30, QSize(320, 180)));
}

OverlapTest::Sent OverlapTest::sentBy(const Workspace &tools,
                                      const QProcessEnvironment &environment,
                                      const std::function<void()> &beforeFirstLink)
{
    HttpPeer peer;
    if (!peer.listen(QHostAddress::LocalHost, servicePort()))
        return {};
    int uploads = 0;
    peer.setResponder([&](const HttpPeer::Request &request) {
        if (request.target != "/up.php")
            return HttpPeer::Reply{};
        if (++uploads == 1 && beforeFirstLink)
            beforeFirstLink();
        return HttpPeer::linkPage("http://127.0.0.1/i/" + QByteArray::number(uploads));
    });
    Opisgen opisgen(tools, {firstVideo, secondVideo}, environment);
    Sent sent;
    if (!opisgen.waitForFinished() || !opisgen.exitedNormally())
        return sent;
    sent.exitCode = opisgen.exitCode();
    for (const HttpPeer::Request &request : peer.requests()) {
        if (request.target == "/generator/prepare.php") {
            sent.description = request.body;
            continue;
        }
        const std::optional<ImageUpload> image =
            readImageUpload(request.header("Content-Type"), request.body);
        sent.uploads.append(image ? image->uploadName + ' ' + image->mimeType + ' ' +
                                        md5Hex(image->payload)
                                  : QByteArray("not an image upload"));
    }
    return sent;
}

void OverlapTest::overlappedRunSendsWhatASequentialRunSends()
{
    const QProcessEnvironment clock = frozenClock(QStringLiteral("2026-12-15 12:00:20"));

    // The reference: no overlap, every grab as quick as the real ffmpeg.
    Workspace plain;
    plain.addRealTool(QStringLiteral("mediainfo"));
    plain.addLoggingFfmpeg();
    plain.addBrowser();
    QProcessEnvironment sequential = clock;
    sequential.insert(QStringLiteral("OPISGEN_BENCH_NO_OVERLAP"), QStringLiteral("1"));
    const Sent expected = sentBy(plain, sequential, {});
    QCOMPARE(expected.exitCode, 0);
    QCOMPARE(expected.uploads.size(), 5);

    // Overlapped: the first grab of each file (at 15 s and 3 s) ends only once the second (at
    // 30 s and 6 s), which runs beside it, has ended, and the first sheet's upload is only
    // answered once every grab of the second file has ended, which only the overlap allows.
    Workspace shuffled;
    shuffled.addRealTool(QStringLiteral("mediainfo"));
    shuffled.addLoggingFfmpeg(
        QStringLiteral("  case \"$2\" in 15) after=30;; 3) after=6;; *) after=;; esac\n"
                       "  [ -n \"$after\" ] && while ! grep -qx \"$after\" "
                       "\"$WORK/finished.txt\" 2>/dev/null; do sleep 0.05; done\n"
                       "  ffmpeg \"$@\"; status=$?\n"
                       "  echo \"$2\" >> \"$WORK/finished.txt\"\n"
                       "  exit $status"));
    shuffled.addBrowser();
    const QString finished = shuffled.path(QStringLiteral("finished.txt"));
    bool overlapped = false;
    const Sent sent = sentBy(shuffled, clock, [&] {
        overlapped =
            QTest::qWaitFor([&] { return linesOf(finished).size() == 18; }, windowTimeoutMs);
    });

    QVERIFY2(overlapped, "the second file's grabs did not run during the first sheet's upload");
    const QStringList firstFileEnds = linesOf(finished).mid(0, 9);
    QStringList inFrameOrder = firstFileEnds;
    std::sort(inFrameOrder.begin(), inFrameOrder.end(),
              [](const QString &a, const QString &b) { return a.toDouble() < b.toDouble(); });
    QVERIFY2(firstFileEnds != inFrameOrder, qPrintable(firstFileEnds.join(u' ')));
    QCOMPARE(sent.exitCode, 0);
    QCOMPARE(sent.uploads, expected.uploads);
    QCOMPARE(sent.description, expected.description);
}

void OverlapTest::cancelDuringAnUploadStopsTheNextFilesTools()
{
    Workspace tools;
    tools.addRealTool(QStringLiteral("mediainfo"));
    // Every grab of the second file hangs, noting its pid first.
    tools.addLoggingFfmpeg(QStringLiteral("  case \"$4\" in *second*)\n"
                                          "    echo $$ >> \"$WORK/hung.pids\"\n"
                                          "    exec sleep 300;;\n"
                                          "  esac"));
    tools.addBrowser();
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
    peer.setResponder([](const HttpPeer::Request &) {
        HttpPeer::Reply never;
        never.stall = true;
        return never;
    });

    Opisgen opisgen(tools, {firstVideo, secondVideo});
    const QString hung = tools.path(QStringLiteral("hung.pids"));
    QVERIFY(waitForFile(hung));
    QVERIFY(peer.waitForRequests(1, windowTimeoutMs));
    // The window names the file whose sheet is being uploaded.
    const QString window =
        waitForWindow(QStringLiteral("Generowanie miniaturek... (1/2: first.mkv)"));
    QVERIFY(!window.isEmpty());
    QVERIFY(pressKeys(window, {QStringLiteral("Escape")}));
    QElapsedTimer sinceCancel;
    sinceCancel.start();
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));

    QVERIFY(opisgen.exitedNormally());
    QCOMPARE(opisgen.exitCode(), 1);
    // Bounded, not a wait for the 300 s grabs or their 30 s limit.
    QVERIFY2(sinceCancel.elapsed() < 10000, "the cancel waited for the next file's tools");
    const QStringList pids = linesOf(hung);
    QVERIFY(!pids.isEmpty());
    for (const QString &pid : pids)
        QVERIFY2(isGone(pid.toInt()), qPrintable(pid));
    QCOMPARE(peer.requests().size(), 1);
    QVERIFY(!QFile::exists(tools.path(QStringLiteral("browser.txt"))));
}

QTEST_MAIN(OverlapTest)
#include "tst_e2e_overlap.moc"
