// SPDX-License-Identifier: MIT
#include "harness.h"
#include "support/httppeer.h"

#include <QSet>
#include <QTest>

using namespace e2e;

// Videos as they come: a clip just over two minutes gets frames from its whole length, and a
// video of which only some frames decode gets screenshots only of frames that exist.
class RealMediaTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void clipJustOverTwoMinutesIsCoveredWhole();
    void screenshotsAreOnlyOfDecodedFrames();

private:
    Workspace videos;
};

namespace {

struct Run
{
    int exitCode = -1;
    QStringList stderrLines;
};

// opisgen run on the video with the real mediainfo, the ffmpeg that logs its grabs and a peer that
// gives every image upload a link of its own.
Run runOn(Workspace &tools, HttpPeer &peer, const QString &video,
          const QString &linesBeforeGrab = {})
{
    tools.addRealTool(QStringLiteral("mediainfo"));
    tools.addLoggingFfmpeg(linesBeforeGrab);
    tools.addBrowser();
    peer.setResponder(HttpPeer::numberedLinks());
    Opisgen opisgen(tools, {video}, frozenClock(QStringLiteral("2026-12-15 12:00:20")));
    if (!opisgen.waitForFinished() || !opisgen.exitedNormally())
        return {};
    return {opisgen.exitCode(), opisgen.stderrLines()};
}

} // namespace

void RealMediaTest::initTestCase()
{
    QVERIFY(videos.isValid());
}

// Before, 2:01 put all nine frames within its first second: identical cells, and one screenshot
// sent twice.
void RealMediaTest::clipJustOverTwoMinutesIsCoveredWhole()
{
    const QString clip = videos.path(QStringLiteral("klip.mkv"));
    QVERIFY(makeVideo(clip, 121, QSize(160, 120)));
    Workspace tools;
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));

    const Run run = runOn(tools, peer, clip);

    QCOMPARE(run.exitCode, 0);
    QStringList seeks;
    for (const auto &[seek, path] : tools.grabs())
        seeks.append(seek);
    QCOMPARE(seeks, (QStringList{"12.1", "24.2", "36.3", "48.4", "60.5", "72.6", "84.7", "96.8",
                                 "108.9"}));
    QSet<QByteArray> screenshots;
    for (const ImageUpload &upload : imageUploads(peer.requests())) {
        if (upload.uploadName.startsWith("scr"))
            screenshots.insert(upload.payload);
    }
    QCOMPARE(screenshots.size(), 3);
}

// The first five frames of a 20 s video are at 2, 4, 6, 8 and 10 s; only the first two decode (the
// grabs of the others give nothing, as past a broken part of a file), and the last of the five is
// never drawn anyway. Two screenshots go out, each a real frame, and the third link stays empty;
// the sheet lacks frames, so the run ends with exit code 3.
void RealMediaTest::screenshotsAreOnlyOfDecodedFrames()
{
    const QString video = videos.path(QStringLiteral("uszkodzony.mkv"));
    QVERIFY(makeVideo(video, 20, QSize(160, 120)));
    Workspace tools;
    HttpPeer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));

    const Run run =
        runOn(tools, peer, video, QStringLiteral("case \"$2\" in 2|4) ;; *) exit 0 ;; esac"));

    QCOMPARE(run.exitCode, 3);
    const QList<QPair<QString, QString>> grabs = tools.grabs();
    QCOMPARE(grabs.size(), 9);
    QCOMPARE(grabs[1].first, QStringLiteral("4"));
    QList<QByteArray> names;
    QSet<QByteArray> screenshots;
    for (const ImageUpload &upload : imageUploads(peer.requests())) {
        names.append(upload.uploadName);
        if (upload.uploadName.startsWith("scr")) {
            QVERIFY(!QImage::fromData(upload.payload, "JPG").isNull());
            screenshots.insert(upload.payload);
        }
    }
    QCOMPARE(names, (QList<QByteArray>{"thumbs.png", "scr0.jpg", "scr1.jpg"}));
    QCOMPARE(screenshots.size(), 2);
    QVERIFY2(run.stderrLines.contains(
                 QStringLiteral("No link for scr2.jpg: no other frame could be decoded")),
             qPrintable(run.stderrLines.join(QLatin1Char('\n'))));
    const HttpPeer::Request submission = peer.requests().constLast();
    QCOMPARE(submission.target, QByteArray("/generator/prepare.php"));
    QVERIFY2(submission.body.contains("&sc=http%3A%2F%2F127.0.0.1%2Fi%2F2%3Bhttp%3A%2F%2F127.0.0.1%"
                                      "2Fi%2F3%3B%3B&id="),
             submission.body.constData());
}

QTEST_MAIN(RealMediaTest)
#include "tst_e2e_realmedia.moc"
