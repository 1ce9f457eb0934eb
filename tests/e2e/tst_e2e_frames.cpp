// SPDX-License-Identifier: MIT
#include "harness.h"
#include "support/httppeer.h"

#include <QColor>
#include <QImageReader>
#include <QSet>
#include <QTest>
#include <algorithm>

using namespace e2e;

// Files whose frames a bare seek gets wrong: HDR shown as SDR, a picture that ends before the
// file, a transport stream with a keyframe every 10 s, a cover stored as the first track, a file
// without a play time and frames of 8K. Each row makes its own small file with the real ffmpeg.
class FramesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void hdrFramesAreShownAsSdr();
    void framesSpanAPictureThatEndsEarly();
    void framesOfALongGopTransportStreamAreThoseOfTheirLabels();
    void coverTrackIsPassedOver();
    void fileWithoutDurationIsLeftOut();
    void framesOf8kAreDrawn();

private:
    Workspace videos;
};

namespace {

bool ffmpegMakes(const QString &path, const QStringList &arguments)
{
    return runProgram(realTool(QStringLiteral("ffmpeg")),
                      QStringList{QStringLiteral("-v"), QStringLiteral("error")} + arguments +
                          QStringList{QStringLiteral("-y"), path})
               .has_value() &&
           QFile::exists(path);
}

struct Run
{
    int exitCode = -1;
    QStringList stderrLines;
    QList<ImageUpload> uploads;
    QByteArray submission;
};

// opisgen run on the files with the real mediainfo, the ffmpeg that logs its grabs (and every
// grab's whole arguments in grabarguments.txt) and a peer that gives every image upload a link of
// its own. The box that names the files left out, when one is expected, is read and closed.
Run runOn(Workspace &tools, const QStringList &files, QString *leftOutBox = nullptr)
{
    HttpPeer peer;
    if (!peer.listen(QHostAddress::LocalHost, servicePort()))
        return {};
    tools.addRealTool(QStringLiteral("mediainfo"));
    tools.addLoggingFfmpeg(QStringLiteral("printf '%s\\n' \"$*\" >> \"$WORK/grabarguments.txt\""));
    tools.addBrowser();
    peer.setResponder(HttpPeer::numberedLinks());
    Opisgen opisgen(tools, files, frozenClock(QStringLiteral("2026-12-15 12:00:20")));
    if (leftOutBox) {
        if (!waitForFile(tools.path(QStringLiteral("browser.txt")), runTimeoutMs))
            return {};
        const QString box = waitForWindow(QStringLiteral("Blad"), runTimeoutMs);
        *leftOutBox = boxTexts(box).informativeText;
        if (box.isEmpty() || !pressKeys(box, {QStringLiteral("Return")}))
            return {};
    }
    if (!opisgen.waitForFinished() || !opisgen.exitedNormally())
        return {};
    Run run{opisgen.exitCode(), opisgen.stderrLines(), imageUploads(peer.requests()), {}};
    if (!peer.requests().isEmpty() &&
        peer.requests().constLast().target == QByteArray("/generator/prepare.php"))
        run.submission = peer.requests().constLast().body;
    return run;
}

QString log(const Run &run)
{
    return run.stderrLines.join(QLatin1Char('\n'));
}

QList<QImage> screenshotsOf(const Run &run)
{
    QList<QImage> shots;
    for (const ImageUpload &upload : run.uploads) {
        if (upload.uploadName.startsWith("scr"))
            shots.append(QImage::fromData(upload.payload, "JPG"));
    }
    return shots;
}

// The time each grab decoded up to, from its arguments: the seek before the input, plus the one
// after it where there is one.
QList<double> grabbedTimes(const Workspace &tools)
{
    QList<double> times;
    const QString lines =
        QString::fromUtf8(readFile(tools.path(QStringLiteral("grabarguments.txt"))));
    for (const QString &line : lines.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList arguments = line.split(QLatin1Char(' '));
        double time = arguments.value(1).toDouble();
        if (arguments.value(4) == u"-ss")
            time += arguments.value(5).toDouble();
        times.append(time);
    }
    std::sort(times.begin(), times.end());
    return times;
}

QImage sheetOf(const Run &run)
{
    return run.uploads.isEmpty() ? QImage() : QImage::fromData(run.uploads[0].payload, "PNG");
}

// Cell k of a sheet of cells of that size, without the bottom where its label is.
QImage cellPicture(const QImage &sheet, int k, QSize cell)
{
    const int x = (k % 3) * cell.width() + 9 * (k % 3 + 1);
    const int y = (k / 3) * cell.height() + 9 * (k / 3 + 1);
    return sheet.copy(x, y, cell.width(), cell.height() - 25);
}

// Median over the pixels of max - min of R, G and B.
int medianChroma(const QImage &image)
{
    QList<int> chroma;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            chroma.append(std::max({c.red(), c.green(), c.blue()}) -
                          std::min({c.red(), c.green(), c.blue()}));
        }
    }
    if (chroma.isEmpty())
        return -1;
    std::nth_element(chroma.begin(), chroma.begin() + chroma.size() / 2, chroma.end());
    return chroma[chroma.size() / 2];
}

} // namespace

void FramesTest::initTestCase()
{
    QVERIFY(videos.isValid());
    // The test reads 8K frames and screenshots as opisgen does, beyond Qt's default limit.
    QImageReader::setAllocationLimit(256);
}

// SMPTE bars coded as HDR10: PQ and BT.2020, 10-bit HEVC, SDR white at 203 cd/m2. ffmpeg's JPEG
// holds the PQ signal, which shown as it is gives grey pastels (median chroma 23..58).
void FramesTest::hdrFramesAreShownAsSdr()
{
    const QString video = videos.path(QStringLiteral("hdr10.mkv"));
    QVERIFY(ffmpegMakes(
        video, {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("smptebars=size=320x240:rate=2:duration=10"), QStringLiteral("-vf"),
                QStringLiteral("zscale=transferin=bt709:primariesin=bt709:matrixin=bt709:"
                               "rangein=tv:transfer=smpte2084:primaries=bt2020:matrix=bt2020nc:"
                               "npl=203,format=yuv420p10le"),
                QStringLiteral("-c:v"), QStringLiteral("libx265"), QStringLiteral("-preset"),
                QStringLiteral("ultrafast"), QStringLiteral("-x265-params"),
                QStringLiteral("log-level=error:colorprim=bt2020:transfer=smpte2084:"
                               "colormatrix=bt2020nc")}));
    QVERIFY(mediainfoReport(video).contains(
        QByteArray("Transfer characteristics                 : PQ\n")));
    Workspace tools;

    const Run run = runOn(tools, {video});

    QVERIFY2(run.exitCode == 0, qPrintable(log(run)));
    // The grabs are those of any other file.
    QCOMPARE(tools.grabs().size(), 9);
    const QList<QImage> shots = screenshotsOf(run);
    QCOMPARE(shots.size(), 3);
    for (const QImage &shot : shots) {
        QCOMPARE(shot.size(), QSize(320, 240));
        // The seven bars fill the top two thirds.
        const int chroma = medianChroma(shot.copy(0, 0, 320, 150));
        QVERIFY2(chroma >= 90, qPrintable(QString::number(chroma)));
    }
    const QImage cell = cellPicture(sheetOf(run), 0, QSize(333, 249));
    QVERIFY(medianChroma(cell.copy(0, 0, cell.width(), 150)) >= 90);
}

// 15 s of picture in a file of 60 s, the sound going on: the frames are spread over the picture,
// where before seven of nine cells stayed empty.
void FramesTest::framesSpanAPictureThatEndsEarly()
{
    const QString video = videos.path(QStringLiteral("ucieta.mkv"));
    QVERIFY(ffmpegMakes(video, {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                QStringLiteral("testsrc=duration=15:size=160x120:rate=2"),
                                QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                QStringLiteral("sine=duration=60"), QStringLiteral("-pix_fmt"),
                                QStringLiteral("yuv420p")}));
    const QByteArray report = mediainfoReport(video);
    QVERIFY2(report.contains(": 1 min 0 s\n") && report.contains(": 15 s "), report.constData());
    Workspace tools;

    const Run run = runOn(tools, {video});

    QVERIFY2(run.exitCode == 0, qPrintable(log(run)));
    const QList<QPair<QString, QString>> grabs = tools.grabs();
    QCOMPARE(grabs.size(), 9);
    for (const auto &[seek, path] : grabs)
        QVERIFY2(seek.toDouble() > 0 && seek.toDouble() < 15, qPrintable(seek));
    QSet<QByteArray> screenshots;
    for (const ImageUpload &upload : run.uploads) {
        if (upload.uploadName.startsWith("scr"))
            screenshots.insert(upload.payload);
    }
    QCOMPARE(screenshots.size(), 3);
}

// A transport stream with a keyframe every 10 s, each frame showing its number in two flat greys
// (its two hexadecimal digits, left and right), so that any two frames differ by 16 levels over
// half the picture: a seek before the input lands on the keyframe after the time, so cells
// labelled 6..48 s showed the frames of 10..50 s. Each screenshot and cell must be the frame of
// its label.
void FramesTest::framesOfALongGopTransportStreamAreThoseOfTheirLabels()
{
    const QString video = videos.path(QStringLiteral("nadawanie.ts"));
    QVERIFY(ffmpegMakes(
        video,
        {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
         QStringLiteral("nullsrc=size=160x120:rate=2:duration=60"), QStringLiteral("-vf"),
         QStringLiteral("format=yuv420p,geq=lum='if(lt(X,W/2),mod(N,16),floor(N/16))*16+8':"
                        "cb=128:cr=128"),
         QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"),
         QStringLiteral("ultrafast"), QStringLiteral("-g"), QStringLiteral("20"),
         QStringLiteral("-keyint_min"), QStringLiteral("20"), QStringLiteral("-sc_threshold"),
         QStringLiteral("0"), QStringLiteral("-f"), QStringLiteral("mpegts")}));
    Workspace tools;

    const Run run = runOn(tools, {video});

    QVERIFY2(run.exitCode == 0, qPrintable(log(run)));
    const QList<double> times = grabbedTimes(tools);
    QCOMPARE(times.size(), 9);
    QList<QImage> labelled;
    for (const double time : times)
        labelled.append(exactFrame(video, time));
    // The fixture must be what it claims: the bare seek to the first label misses its frame.
    QVERIFY(imageDifference(grabFrame(QString::number(times[0]), video), labelled[0]) > 5.0);
    const QList<QImage> shots = screenshotsOf(run);
    QCOMPARE(shots.size(), 3);
    for (const QImage &shot : shots) {
        double closest = 255;
        for (int k = 0; k < 5; ++k)
            closest = std::min(closest, imageDifference(shot, labelled[k]));
        QVERIFY2(closest < 3.0, qPrintable(QString::number(closest)));
    }
    const QImage sheet = sheetOf(run);
    const QSize cell(333, 249);
    QCOMPARE(sheet.size().width(), 1036);
    for (int k = 0; k < 9; ++k) {
        const QImage expected = labelled[k]
                                    .scaled(cell, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                    .copy(0, 0, cell.width(), cell.height() - 25);
        const double difference = imageDifference(cellPicture(sheet, k, cell), expected);
        QVERIFY2(difference < 3.0,
                 qPrintable(QStringLiteral("cell %1: %2").arg(k).arg(difference)));
    }
}

// An MP4 whose first track is a 3000 x 3000 cover of one frame, as "-map 0 -c copy" makes it:
// ffmpeg on its own grabs the cover, and nothing at the times of the video.
void FramesTest::coverTrackIsPassedOver()
{
    const QString picture = videos.path(QStringLiteral("okladka.png"));
    const QString video = videos.path(QStringLiteral("film.mp4"));
    const QString withCover = videos.path(QStringLiteral("z_okladka.mkv"));
    const QString remuxed = videos.path(QStringLiteral("z_okladka.mp4"));
    QVERIFY(ffmpegMakes(picture, {QStringLiteral("-f"), QStringLiteral("lavfi"),
                                  QStringLiteral("-i"), QStringLiteral("color=red:size=3000x3000"),
                                  QStringLiteral("-frames:v"), QStringLiteral("1")}));
    QVERIFY(makeVideo(video, 20, QSize(160, 120)));
    QVERIFY(ffmpegMakes(withCover,
                        {QStringLiteral("-i"), picture, QStringLiteral("-i"), video,
                         QStringLiteral("-map"), QStringLiteral("0"), QStringLiteral("-map"),
                         QStringLiteral("1"), QStringLiteral("-c:v:0"), QStringLiteral("mjpeg"),
                         QStringLiteral("-c:v:1"), QStringLiteral("copy")}));
    QVERIFY(
        ffmpegMakes(remuxed, {QStringLiteral("-i"), withCover, QStringLiteral("-map"),
                              QStringLiteral("0"), QStringLiteral("-c"), QStringLiteral("copy")}));
    const QByteArray report = mediainfoReport(remuxed);
    QVERIFY2(report.contains("Video #1\n") && report.contains(": 3 000 pixels\n"),
             report.constData());
    Workspace tools;

    const Run run = runOn(tools, {remuxed});

    QVERIFY2(run.exitCode == 0, qPrintable(log(run)));
    QCOMPARE(sheetOf(run).size(), QSize(1036, 3 * 249 + 36));
    const QList<QImage> shots = screenshotsOf(run);
    QCOMPARE(shots.size(), 3);
    for (const QImage &shot : shots)
        QCOMPARE(shot.size(), QSize(160, 120));
}

// A PNG named .mkv has no play time in either tool: it is left out with its reason, where before
// it went out as nine copies of one picture, and the good file beside it is described alone.
void FramesTest::fileWithoutDurationIsLeftOut()
{
    const QString still = videos.path(QStringLiteral("obraz.mkv"));
    const QString good = videos.path(QStringLiteral("dobry.mkv"));
    QVERIFY(ffmpegMakes(videos.path(QStringLiteral("obraz.png")),
                        {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                         QStringLiteral("testsrc=size=160x120"), QStringLiteral("-frames:v"),
                         QStringLiteral("1")}));
    QVERIFY(QFile::rename(videos.path(QStringLiteral("obraz.png")), still));
    QVERIFY(makeVideo(good, 6, QSize(160, 120)));
    Workspace tools;

    QString leftOutBox;
    const Run run = runOn(tools, {still, good}, &leftOutBox);

    QCOMPARE(run.exitCode, 3);
    QCOMPARE(leftOutBox, QStringLiteral("%1 (brak czasu trwania)").arg(still));
    QVERIFY2(run.stderrLines.contains(QStringLiteral("Skipped %1: it has no duration").arg(still)),
             qPrintable(log(run)));
    const QList<QPair<QString, QString>> grabs = tools.grabs();
    QCOMPARE(grabs.size(), 9);
    for (const auto &[seek, path] : grabs)
        QCOMPARE(path, good);
    QCOMPARE(run.uploads.size(), 4);
    QVERIFY(run.submission.contains("&th=http%3A%2F%2F127.0.0.1%2Fi%2F1&fn=dobry.mkv&"));
}

// Frames of 8192 x 4320 exceed Qt's own limit on a decoded image; before, they gave no sheet.
void FramesTest::framesOf8kAreDrawn()
{
    const QString video = videos.path(QStringLiteral("8k.mkv"));
    // Every frame a keyframe, so that each grab decodes one 8K frame only.
    QVERIFY(ffmpegMakes(
        video, {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("testsrc=duration=5:size=256x135:rate=2"), QStringLiteral("-vf"),
                QStringLiteral("scale=8192x4320:flags=neighbor"), QStringLiteral("-c:v"),
                QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("ultrafast"),
                QStringLiteral("-g"), QStringLiteral("1"), QStringLiteral("-pix_fmt"),
                QStringLiteral("yuv420p")}));
    Workspace tools;

    const Run run = runOn(tools, {video});

    QVERIFY2(run.exitCode == 0, qPrintable(log(run)));
    // 333 x 175 cells, each a whole frame.
    const QImage sheet = sheetOf(run);
    QCOMPARE(sheet.size(), QSize(1036, 3 * 175 + 36));
    const QImage expected =
        grabFrame(tools.grabs()[0].first, video)
            .scaled(QSize(333, 175), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .copy(0, 0, 333, 150);
    QVERIFY(imageDifference(cellPicture(sheet, 0, QSize(333, 175)), expected) < 3.0);
    const QList<QImage> shots = screenshotsOf(run);
    QCOMPARE(shots.size(), 3);
    for (const QImage &shot : shots)
        QCOMPARE(shot.size(), QSize(8192, 4320));
}

QTEST_MAIN(FramesTest)
#include "tst_e2e_frames.moc"
