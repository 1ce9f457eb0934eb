// SPDX-License-Identifier: MIT
#include "imagefixtures.h"
#include "server/images/imagecheck.h"
#include "server/serverlimits.h"
#include "serverfixture.h"

#include <QElapsedTimer>
#include <QTest>

// Runs the image check over whole uploads, sound and broken, and the estimate of its cost over the
// first bytes alone. The tables build their images with the fixture helpers or by cutting, joining
// and patching the bytes of a good one; the slots then compare the verdict. The two judgements are
// independent: an 8K JPEG is accepted by the one and heavy for the other. Accepted rows sit near
// the refused ones on purpose, so that a limit moved either way shows.
class ImageCheckTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void checkImage_data();
    void checkImage();
    void heavyCheckFromTheHead_data();
    void heavyCheckFromTheHead();
};

void ImageCheckTest::checkImage_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Holds an ImageFormat as int, which spares declaring the enum to the meta type system.
    QTest::addColumn<int>("format");
    const QByteArray png = encodeImage(samplePicture(32, 24), "PNG");
    const QByteArray jpeg = encodeImage(samplePicture(32, 24), "JPEG");

    QTest::newRow("PNG") << png << int(ImageFormat::Png);
    QTest::newRow("JPEG") << jpeg << int(ImageFormat::Jpeg);
    QTest::newRow("PNG with boundary-like bytes")
        << pngWithDelimiterLikeBytes() << int(ImageFormat::Png);
    QTest::newRow("interlaced PNG") << handmadePng(37, 19, true) << int(ImageFormat::Png);
    QTest::newRow("progressive JPEG, 10 scans")
        << jpegWithScans(64, 48, 10) << int(ImageFormat::Jpeg);
    QTest::newRow("8K landscape PNG") << handmadePng(7680, 4320) << int(ImageFormat::Png);
    QTest::newRow("8K portrait PNG") << handmadePng(4320, 7680) << int(ImageFormat::Png);
    // Tall but within bounds: 1036 x 30033 is 31,114,188 pixels, fewer than the 33,177,600 of the
    // 8K rows.
    QTest::newRow("tallest contact sheet") << handmadePng(1036, 30033) << int(ImageFormat::Png);
    QTest::newRow("sheet of portrait 4K frames")
        << handmadePng(1036, 1812) << int(ImageFormat::Png);
    QTest::newRow("8K portrait JPEG") << jpegWithScans(4320, 7680, 1) << int(ImageFormat::Jpeg);

    QTest::newRow("BMP") << encodeImage(samplePicture(8, 8), "BMP") << int(ImageFormat::Invalid);
    QTest::newRow("HTML") << QByteArray("<html><script>alert(1)</script></html>")
                          << int(ImageFormat::Invalid);
    QTest::newRow("empty") << QByteArray() << int(ImageFormat::Invalid);
    QTest::newRow("PNG signature only") << png.first(8) << int(ImageFormat::Invalid);
    QTest::newRow("PNG cut in half") << png.first(png.size() / 2) << int(ImageFormat::Invalid);
    // The first 33 bytes are the 8 of the signature and the 25 of the IHDR chunk, so the header is
    // sound and only what follows is not.
    QTest::newRow("PNG header, garbage after")
        << png.first(33) + QByteArray(200, 'x') << int(ImageFormat::Invalid);
    // The header states 64 rows and the data holds 63: the check has to reach the end of the
    // pixels to notice.
    QTest::newRow("PNG missing rows")
        << handmadePng(64, 64, false, 63) << int(ImageFormat::Invalid);
    // The file must end where the image does, so that nothing else can ride along; a single byte
    // is enough to refuse it.
    QTest::newRow("PNG, a byte after IEND") << png + '\0' << int(ImageFormat::Invalid);
    QTest::newRow("two PNGs") << png + png << int(ImageFormat::Invalid);
    QTest::newRow("PNG, then a JPEG") << png + jpeg << int(ImageFormat::Invalid);
    QTest::newRow("JPEG, bytes after its end") << jpeg + "<?php" << int(ImageFormat::Invalid);
    QTest::newRow("JPEG cut short") << jpeg.first(jpeg.size() - 40) << int(ImageFormat::Invalid);
    // Found by fuzzing: libpng allocated and cleared the claimed length, 1.1 GB.
    QTest::newRow("PNG text chunk claiming 1 GB")
        << png.first(33) + QByteArray("\x44\x00\x00\x0ctEXt", 8) + png.sliced(33)
        << int(ImageFormat::Invalid);
    // Unlike the row above, the chunk really carries its data, one byte more than 4 MiB.
    QTest::newRow("PNG text chunk over its cap")
        << png.first(33) + pngChunk("tEXt", QByteArray(4 * 1024 * 1024 + 1, 'x')) + png.sliced(33)
        << int(ImageFormat::Invalid);
    // Only 32769 pixels in all, so it is the length of the side that refuses it.
    QTest::newRow("PNG too wide") << handmadePng(32769, 1) << int(ImageFormat::Invalid);
    // Each side is acceptable by itself; the product, 40,960,000 pixels, is not.
    QTest::newRow("PNG too many pixels") << handmadePng(6400, 6400) << int(ImageFormat::Invalid);
    QTest::newRow("JPEG too many pixels")
        << jpegWithScans(8000, 5001, 1) << int(ImageFormat::Invalid);
    QTest::newRow("JPEG of 50 scans") << jpegWithScans(64, 48, 50) << int(ImageFormat::Jpeg);
    // One scan more than the row above, which is the last count accepted. Every scan makes the
    // decoder go over the picture again, so a small file could otherwise cost a great deal of
    // time.
    QTest::newRow("JPEG of 51 scans") << jpegWithScans(64, 48, 51) << int(ImageFormat::Invalid);
    QTest::newRow("JPEG of one scan 5000 times")
        << jpegWithRepeatedScan(2048, 2048, 5000) << int(ImageFormat::Invalid);
}

void ImageCheckTest::checkImage()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, format);
    // Started after the row is fetched, so the time is that of the check and not of building the
    // image.
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(int(::checkImage(bytes)), format);
    // Bounded, not runaway: the measured figures are in docs/PERFORMANCE.md.
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
}

// Told from the first bytes an upload keeps of its image.
void ImageCheckTest::heavyCheckFromTheHead_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("heavy");
    const QByteArray sheet = encodeImage(samplePicture(320, 240), "PNG");
    QTest::newRow("small PNG") << sheet << false;
    QTest::newRow("4K grey PNG") << handmadePng(3840, 2160) << false;
    QTest::newRow("tallest contact sheet, grey") << handmadePng(1036, 30033) << false;
    QByteArray deep = handmadePng(7680, 4320);
    // The same header at 16 bits of RGB: 199 MB to decode.
    deep[24] = 16;
    // Offsets 24 and 25 are bit depth and colour type in IHDR; type 2 is RGB. Three samples of 2
    // bytes make 7680 x 4320 x 6 = 199,065,600 bytes. The chunk's CRC is left as it was, so the
    // estimate must not depend on it.
    deep[25] = 2;
    QTest::newRow("8K PNG at 16 bits of RGB") << deep << true;
    // Width and height are the 8 bytes from offset 16. With both at 2^32 - 1 the product nearly
    // fills 64 bits, and a factor for the sample size would wrap it round to a number that might
    // look light.
    QByteArray vast = deep;
    // The largest sizes a header can state, at the deepest samples: more bytes than 64 bits hold.
    vast.replace(16, 8, QByteArray(8, '\xff'));
    vast[24] = char(0xff);
    QTest::newRow("PNG stating the largest sizes") << vast << true;
    QTest::newRow("small JPEG") << jpegWithScans(64, 48, 1) << false;
    // Heavy is no refusal: checkImage accepts this very picture.
    QTest::newRow("8K JPEG") << jpegWithScans(4320, 7680, 1) << true;
    QByteArray late = jpegWithScans(64, 48, 1);
    // A comment segment pushes the frame header past the bytes kept.
    late.insert(2, QByteArray("\xff\xfe\xff\xff", 4) + QByteArray(0xfffd, 'x'));
    // The segment length 0xffff counts its own two bytes, hence 0xfffd of filling. With no size in
    // sight the estimate assumes the worst.
    QTest::newRow("JPEG whose header comes late") << late << true;
    // Bytes that are no image cost nothing to decode, so they are not heavy, unlike a JPEG whose
    // size is merely unknown.
    QTest::newRow("HTML") << QByteArray("<html></html>") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void ImageCheckTest::heavyCheckFromTheHead()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, heavy);
    // first() must not be asked for more bytes than there are, and several rows are shorter than
    // the head.
    QCOMPARE(isHeavyCheck(bytes.first(std::min(bytes.size(), limits::imageHeadBytes))), heavy);
}

QTEST_GUILESS_MAIN(ImageCheckTest)
#include "tst_imagecheck.moc"
