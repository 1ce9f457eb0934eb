// SPDX-License-Identifier: MIT
#include "harness.h"
#include "support/httppeer.h"

#include <QTest>

using namespace e2e;

// A PAL DVD-like video whose pixels are 64:45, as the real ffmpeg makes it: the run must show and
// send its frames at 16:9, not at the stored 5:4. The run happens once; each test looks at one
// kind of upload.
class AnamorphicTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void runEndsNormally();
    void screenshotsHaveTheDisplayShape();
    void sheetCellsHaveTheDisplayShape();

private:
    QList<ImageUpload> uploads() const;
    // The frames the real ffmpeg gives at the times opisgen grabbed, stretched to the display
    // shape.
    QList<QImage> displayedFrames(QSize size) const;

    Workspace workspace;
    HttpPeer peer;
    QString video = workspace.path(QStringLiteral("dvd.mkv"));
    int exitCode = -1;
    bool exitedNormally = false;
    QStringList stderrLines;
};

namespace {

constexpr QSize displayShape(1024, 576);

bool makeAnamorphicVideo(const QString &path)
{
    return runProgram(realTool(QStringLiteral("ffmpeg")),
                      {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                       QStringLiteral("lavfi"), QStringLiteral("-i"),
                       QStringLiteral("testsrc=duration=6:size=720x576:rate=5"),
                       QStringLiteral("-vf"), QStringLiteral("setsar=64/45"),
                       QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-y"),
                       path})
        .has_value();
}

} // namespace

void AnamorphicTest::initTestCase()
{
    QVERIFY(workspace.isValid());
    QVERIFY(makeAnamorphicVideo(video));
    // The fixture must really be anamorphic, or the test would pass for the wrong reason.
    QVERIFY2(mediainfoReport(video).contains(": 16:9\n"), mediainfoReport(video).constData());
    workspace.addRealTool(QStringLiteral("mediainfo"));
    workspace.addLoggingFfmpeg();
    workspace.addBrowser();

    QVERIFY(peer.listen(QHostAddress::LocalHost, servicePort()));
    peer.setResponder(HttpPeer::numberedLinks());

    Opisgen opisgen(workspace, {video});
    QVERIFY2(opisgen.waitForFinished(), qPrintable(opisgen.stderrLines().join(QLatin1Char('\n'))));
    exitedNormally = opisgen.exitedNormally();
    exitCode = opisgen.exitCode();
    stderrLines = opisgen.stderrLines();
}

QList<ImageUpload> AnamorphicTest::uploads() const
{
    return imageUploads(peer.requests());
}

QList<QImage> AnamorphicTest::displayedFrames(QSize size) const
{
    QList<QImage> frames;
    for (const QPair<QString, QString> &grab : workspace.grabs()) {
        const QImage stored = grabFrame(grab.first, grab.second);
        // The real grab keeps the stored size; only opisgen may stretch it.
        if (stored.size() != QSize(720, 576))
            return {};
        frames.append(stored.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
    return frames;
}

void AnamorphicTest::runEndsNormally()
{
    QVERIFY(exitedNormally);
    QVERIFY2(exitCode == 0, qPrintable(stderrLines.join(QLatin1Char('\n'))));
    QCOMPARE(workspace.grabs().size(), 9);
}

void AnamorphicTest::screenshotsHaveTheDisplayShape()
{
    const QList<ImageUpload> images = uploads();
    QVERIFY(images.size() >= 2);
    const QList<QImage> frames = displayedFrames(displayShape);
    QCOMPARE(frames.size(), 9);
    for (const ImageUpload &image : images.mid(1)) {
        QCOMPARE(image.mimeType, QByteArray("image/jpeg"));
        const QImage shot = QImage::fromData(image.payload, "JPG");
        QCOMPARE(shot.size(), displayShape);
        // The whole frame, stretched, not padded or cropped to the new width.
        double closest = 255;
        for (const QImage &frame : frames)
            closest = std::min(closest, imageDifference(shot, frame));
        QVERIFY2(closest < 3.0, qPrintable(QString::number(closest)));
    }
}

void AnamorphicTest::sheetCellsHaveTheDisplayShape()
{
    const QList<ImageUpload> images = uploads();
    QVERIFY(!images.isEmpty());
    QCOMPARE(images[0].mimeType, QByteArray("image/png"));
    const QImage sheet = QImage::fromData(images[0].payload, "PNG");
    // Three rows of cells 333 px wide between 9 px margins and gaps: 333 x 187 is 16:9, where the
    // stored 5:4 would give 333 x 266.
    const QSize cell(333, (sheet.height() - 4 * 9) / 3);
    QCOMPARE(sheet.size(), QSize(1036, 3 * 187 + 4 * 9));
    QVERIFY(qAbs(double(cell.width()) / cell.height() - 16.0 / 9.0) < 0.01);

    // The first cell shows the whole first frame at that shape (above its time label).
    const QList<QImage> frames = displayedFrames(cell);
    QCOMPARE(frames.size(), 9);
    const QImage shown = sheet.copy(9, 9, cell.width(), cell.height() - 25);
    const QImage expected = frames[0].copy(0, 0, cell.width(), cell.height() - 25);
    QVERIFY2(imageDifference(shown, expected) < 2.0,
             qPrintable(QString::number(imageDifference(shown, expected))));
}

QTEST_MAIN(AnamorphicTest)
#include "tst_e2e_anamorphic.moc"
