// SPDX-License-Identifier: MIT
#include "probe/mediareport.h"
#include "thumbs/capture.h"
#include "thumbs/framedecode.h"
#include "thumbs/pixelshape.h"

#include <QBuffer>
#include <QTest>

using namespace Qt::StringLiterals;

// How the report shapes the grabs' arguments, and how a grabbed frame is decoded: SDR as it
// always was, HDR as its SDR view, large frames held reduced, up to 8192 x 8192 in all.
class FrameDecodeTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs before the tests and sets Qt's limit on decoded images, which the decoding of 8192 x
    // 8192 frames depends on.
    void initTestCase();
    void grabOptionsFollowTheReport_data();
    void grabOptionsFollowTheReport();
    void grabArgumentsFollowTheOptions_data();
    void grabArgumentsFollowTheOptions();
    void sdrFrameIsDecodedAsBefore();
    void hdrFrameBecomesItsSdrView();
    void undecodableBytesGiveNoFrame();
    void largeFrameIsHeldReduced_data();
    void largeFrameIsHeldReduced();
    void framesUpToTheLargestSideDecodeWhole_data();
    void framesUpToTheLargestSideDecodeWhole();
};

namespace {

// Callers lower the quality for the very large pictures, where only size or coarse colour matters.
QByteArray jpegOf(const QImage &image, int quality = 90)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", quality);
    return bytes;
}

// A JPEG whose JFIF segment gives a pixel aspect of 64:45, as ffmpeg writes for PAL 16:9.
QByteArray anamorphicJpeg(const QImage &image)
{
    // The fixed offsets rely on the JFIF segment following the two-byte start marker directly, as
    // Qt writes it. Byte 13 is the density unit, where 0 means a bare ratio; 14 and 15 hold the
    // horizontal value and 16 and 17 the vertical one, high byte first. A width of 720 then shows
    // as 720 * 64 / 45 = 1024, which is 16:9 at a height of 576.
    QByteArray bytes = jpegOf(image);
    bytes[13] = 0;
    bytes[14] = 0;
    bytes[15] = 64;
    bytes[16] = 0;
    bytes[17] = 45;
    return bytes;
}

// Three upright bars in red, green and blue. At a width of 720 they change at x = 240 and x = 480,
// so a test can pick a point well inside a bar, away from the blur JPEG causes at the edges.
QImage bars(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int x = 0; x < size.width(); ++x) {
        const QRgb colour = x < size.width() / 3       ? qRgb(148, 30, 30)
                            : x < 2 * size.width() / 3 ? qRgb(30, 148, 30)
                                                       : qRgb(30, 30, 148);
        for (int y = 0; y < size.height(); ++y)
            image.setPixel(x, y, colour);
    }
    return image;
}

// All tracks get the same transfer, and an empty one stands for a report that names none.
ReportFacts facts(const QString &container, const QStringList &trackFormats,
                  const QString &transfer = {}, bool cover = false)
{
    ReportFacts report;
    report.containerFormat = container;
    report.hasCover = cover;
    for (const QString &format : trackFormats)
        report.videoTracks.append(ReportVideoTrack{format, transfer, std::nullopt});
    return report;
}

} // namespace

void FrameDecodeTest::initTestCase()
{
    allowFramesUpToLargestSide();
}

// Transport, Blu-ray and program streams are decoded up to the wanted time. A video stream is
// named only when there is a cover or more than one track, and a JPEG track is passed over: JPEG
// then AVC gives stream 1.
void FrameDecodeTest::grabOptionsFollowTheReport_data()
{
    QTest::addColumn<ReportFacts>("report");
    QTest::addColumn<bool>("decodeUpToTime");
    QTest::addColumn<int>("videoStream"); // -1: none named
    QTest::addColumn<int>("signal");

    QTest::newRow("ordinary file") << facts("Matroska", {"AVC"}) << false << -1 << 0;
    QTest::newRow("no video track") << facts("Matroska", {}) << false << -1 << 0;
    QTest::newRow("transport stream") << facts("MPEG-TS", {"AVC"}) << true << -1 << 0;
    QTest::newRow("Blu-ray stream") << facts("BDAV", {"AVC"}) << true << -1 << 0;
    QTest::newRow("program stream") << facts("MPEG-PS", {"MPEG Video"}) << true << -1 << 0;
    QTest::newRow("cover beside the tracks")
        << facts("MPEG-4", {"AVC"}, {}, true) << false << 0 << 0;
    QTest::newRow("cover as the first track")
        << facts("MPEG-4", {"JPEG", "AVC"}) << false << 1 << 0;
    QTest::newRow("two videos") << facts("Matroska", {"AVC", "HEVC"}) << false << 0 << 0;
    QTest::newRow("HDR10") << facts("Matroska", {"HEVC"}, "PQ") << false << -1
                           << int(HdrSignal::Pq);
    QTest::newRow("HLG") << facts("MPEG-4", {"HEVC"}, "HLG") << false << -1 << int(HdrSignal::Hlg);
    QTest::newRow("SDR") << facts("MPEG-4", {"AVC"}, "BT.709") << false << -1 << 0;
}

void FrameDecodeTest::grabOptionsFollowTheReport()
{
    QFETCH(ReportFacts, report);
    QFETCH(bool, decodeUpToTime);
    QFETCH(int, videoStream);
    QFETCH(int, signal);

    const GrabOptions options = grabOptionsFor(report);
    QCOMPARE(options.decodeUpToTime, decodeUpToTime);
    // Stream numbers start at 0, so -1 is free to stand for an option that is not set.
    QCOMPARE(options.videoStream.value_or(-1), videoStream);
    QCOMPARE(int(options.signal), signal);
}

// The time is frame * interval, so frame 2 gives 773.333. When decoding up to the time, the first
// -ss jumps to whole seconds at least 12 s earlier, or to 0, and the second, after -i, decodes the
// rest: 386.667 - 12 = 374.667 becomes 374, leaving 12.6667. ffmpeg's V selects video streams
// other than attached pictures, so covers are not counted.
void FrameDecodeTest::grabArgumentsFollowTheOptions_data()
{
    QTest::addColumn<int>("frame");
    QTest::addColumn<double>("interval");
    QTest::addColumn<bool>("decodeUpToTime");
    QTest::addColumn<int>("videoStream");
    QTest::addColumn<QStringList>("before"); // the arguments up to "-f"

    QTest::newRow("as every other file")
        << 2 << 386.6666666666667 << false << -1 << QStringList{"-ss", "773.333", "-i", "a.mkv"};
    QTest::newRow("decoded from the start")
        << 1 << 6.0 << true << -1 << QStringList{"-ss", "0", "-i", "a.mkv", "-ss", "6"};
    QTest::newRow("decoded from twelve seconds before")
        << 9 << 6.0 << true << -1 << QStringList{"-ss", "42", "-i", "a.mkv", "-ss", "12"};
    QTest::newRow("decoded from whole seconds before")
        << 1 << 386.6666666666667 << true << -1
        << QStringList{"-ss", "374", "-i", "a.mkv", "-ss", "12.6667"};
    QTest::newRow("video stream named")
        << 1 << 6.0 << false << 1 << QStringList{"-ss", "6", "-i", "a.mkv", "-map", "0:V:1"};
    QTest::newRow("both") << 3 << 6.0 << true << 0
                          << QStringList{"-ss", "6", "-i", "a.mkv", "-ss", "12", "-map", "0:V:0"};
}

void FrameDecodeTest::grabArgumentsFollowTheOptions()
{
    QFETCH(int, frame);
    QFETCH(double, interval);
    QFETCH(bool, decodeUpToTime);
    QFETCH(int, videoStream);
    QFETCH(QStringList, before);

    GrabOptions options;
    options.decodeUpToTime = decodeUpToTime;
    // Left unset for -1, so that the rows without a named stream get no -map argument.
    if (videoStream >= 0)
        options.videoStream = videoStream;
    // These arguments are the same for each row: one JPEG frame without sound, written to standard
    // output.
    const QStringList output{"-f", "mjpeg", "-vframes", "1", "-y", "-an", "pipe:1"};
    QCOMPARE(grabArguments(frame, interval, u"a.mkv"_s, options), before + output);
}

// Without an HDR signal the grabbed bytes are kept as they are and the pixels match a plain
// QPixmap load. The stored size is the one in the JPEG, 720 x 576, not widened by the pixel
// aspect.
void FrameDecodeTest::sdrFrameIsDecodedAsBefore()
{
    const QByteArray jpeg = anamorphicJpeg(bars(QSize(720, 576)));
    QPixmap before;
    before.loadFromData(jpeg);

    const DecodedFrame frame = decodeFrame(jpeg, HdrSignal::None);

    QCOMPARE(frame.bytes, jpeg);
    QCOMPARE(frame.stored, QSize(720, 576));
    QCOMPARE(frame.pixels.toImage(), before.toImage());
}

void FrameDecodeTest::hdrFrameBecomesItsSdrView()
{
    const QByteArray jpeg = anamorphicJpeg(bars(QSize(720, 576)));
    // The expected picture takes the plain decode through the same conversion, so this checks that
    // decodeFrame applies it, while the red check below looks at the colours themselves.
    QImage expected = QImage::fromData(jpeg);
    convertToSdr(expected, HdrSignal::Pq);

    const DecodedFrame frame = decodeFrame(jpeg, HdrSignal::Pq);

    QCOMPARE(frame.stored, QSize(720, 576));
    QCOMPARE(frame.pixels.toImage().convertToFormat(QImage::Format_RGB32),
             expected.convertToFormat(QImage::Format_RGB32));
    // The screenshots are made of the SDR view, at the shape the grab gave the frame.
    QVERIFY(frame.bytes != jpeg);
    QCOMPARE(jfifPixelAspect(frame.bytes), std::optional<QSize>(QSize(64, 45)));
    const QImage shot = QImage::fromData(frame.bytes);
    QCOMPARE(shot.size(), QSize(720, 576));
    // A point inside the red bar, which ends at x = 240. Its red and green were 148 and 30, 118
    // apart; at least 90 must remain after the conversion and the second JPEG encoding.
    const QColor red = shot.pixelColor(100, 300);
    QVERIFY2(red.red() - red.green() >= 90, qPrintable(red.name()));
    // A frame that cannot become a screenshot is drawn the same, and keeps its bytes.
    const DecodedFrame sheetOnly = decodeFrame(jpeg, HdrSignal::Pq, FrameUse::SheetOnly);
    QCOMPARE(sheetOnly.bytes, jpeg);
    QCOMPARE(sheetOnly.stored, frame.stored);
    QCOMPARE(sheetOnly.pixels.toImage(), frame.pixels.toImage());
}

// The bytes begin like a JPEG but hold no picture. With and without HDR the result is a null
// pixmap and an invalid size, which callers can test for.
void FrameDecodeTest::undecodableBytesGiveNoFrame()
{
    for (const HdrSignal signal : {HdrSignal::None, HdrSignal::Pq}) {
        const DecodedFrame frame = decodeFrame(QByteArray("\xFF\xD8 not a picture"), signal);
        QVERIFY(frame.pixels.isNull());
        QVERIFY(!frame.stored.isValid());
    }
}

void FrameDecodeTest::largeFrameIsHeldReduced_data()
{
    QTest::addColumn<QSize>("stored");
    QTest::addColumn<int>("signal");

    QTest::newRow("4K is held whole") << QSize(4096, 2160) << int(HdrSignal::None);
    QTest::newRow("8K SDR") << QSize(8192, 4320) << int(HdrSignal::None);
    QTest::newRow("8K HDR") << QSize(8192, 4320) << int(HdrSignal::Hlg);
}

void FrameDecodeTest::largeFrameIsHeldReduced()
{
    QFETCH(QSize, stored);
    QFETCH(int, signal);
    const QByteArray jpeg = jpegOf(bars(stored), 50);

    const DecodedFrame frame = decodeFrame(jpeg, HdrSignal(signal));

    QCOMPARE(frame.stored, stored);
    // The held picture may shrink, but not below largestFramePixelsHeldWhole. A frame with fewer
    // pixels than that must keep them all, since min() then picks its own count.
    QCOMPARE(frame.pixels.size(), heldFrameSize(stored));
    QVERIFY(qint64(frame.pixels.width()) * frame.pixels.height() >=
            std::min(largestFramePixelsHeldWhole, qint64(stored.width()) * stored.height()));
    QVERIFY(frame.pixels.width() <= stored.width());
    // Compares the proportions with a little slack, as reduced sides are whole pixels. 8192 x 4320
    // is 1.896.
    QVERIFY(qAbs(double(frame.pixels.width()) / frame.pixels.height() -
                 double(stored.width()) / stored.height()) < 0.01);
    // The screenshots are made whole.
    QCOMPARE(QImage::fromData(frame.bytes).size(), stored);
}

// Qt's limit on a decoded image stands at the largest frame drawn: 8192 x 8192 decodes whole, as
// the screenshots decode it, and a larger one does not.
void FrameDecodeTest::framesUpToTheLargestSideDecodeWhole_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("decodes");

    QTest::newRow("largest") << QSize(largestFrameSide, largestFrameSide) << true;
    // At 4 bytes a pixel, 8192 x 8192 takes exactly 256 MiB. Eight more rows add 256 KiB, enough
    // to pass the limit.
    QTest::newRow("taller") << QSize(largestFrameSide, largestFrameSide + 8) << false;
}

void FrameDecodeTest::framesUpToTheLargestSideDecodeWhole()
{
    QFETCH(QSize, size);
    QFETCH(bool, decodes);
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(qRgb(10, 120, 200));
    const QByteArray jpeg = jpegOf(picture, 10);
    // Frees the source picture before decoding, so that two images of about 256 MiB are not held
    // at once.
    picture = QImage();

    // Decodes with plain QImage and not decodeFrame, so the limit set in initTestCase is what
    // decides.
    QCOMPARE(!QImage::fromData(jpeg).isNull(), decodes);
}

QTEST_MAIN(FrameDecodeTest)
#include "tst_framedecode.moc"
