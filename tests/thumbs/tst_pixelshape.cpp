// SPDX-License-Identifier: MIT
#include "thumbs/pixelshape.h"

#include <QTest>

// Checks two free functions that deal with non-square pixels: one reads a pixel ratio from the
// first bytes of a JPEG, the other turns a stored frame size and such a ratio into the size to
// show. Qt Test calls each test once per row of its _data function. jfifHead builds the JPEG
// bytes, so a row need only vary the unit, the two numbers or the length. The declaration here
// lets an optional QSize be a column.
Q_DECLARE_METATYPE(std::optional<QSize>)

namespace {

// SOI and an APP0 JFIF segment as ffmpeg writes it, then the rest of a (here fake) image.
QByteArray jfifHead(int units, int x, int y)
{
    // The length is given because the literal holds zero bytes: read as a C string it would end
    // after FF D8 FF E0.
    QByteArray bytes("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x02", 13);
    bytes.append(char(units));
    bytes.append(char(x >> 8)).append(char(x & 0xFF));
    bytes.append(char(y >> 8)).append(char(y & 0xFF));
    bytes.append("\x00\x00\xFF\xDB", 4);
    return bytes;
}

} // namespace

class PixelAspectTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void jfifPixelAspect_data();
    void jfifPixelAspect();
    void displaySize_data();
    void displaySize();
};

void PixelAspectTest::jfifPixelAspect_data()
{
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addColumn<std::optional<QSize>>("aspect");

    // An empty optional stands for square pixels and for a ratio that cannot be used.
    const std::optional<QSize> square;
    QTest::newRow("PAL 16:9") << jfifHead(0, 64, 45) << std::optional(QSize(64, 45));
    QTest::newRow("HDV") << jfifHead(0, 4, 3) << std::optional(QSize(4, 3));
    QTest::newRow("NTSC 4:3, narrow pixels") << jfifHead(0, 8, 9) << std::optional(QSize(8, 9));
    // Both numbers need their high byte: 0x1234 must be read as 4660, not as 0x34 or 0x3412.
    QTest::newRow("big fields") << jfifHead(0, 0x1234, 0x0100)
                                << std::optional(QSize(0x1234, 0x0100));
    QTest::newRow("square ratio") << jfifHead(0, 1, 1) << square;
    QTest::newRow("no ratio") << jfifHead(0, 0, 0) << square;
    QTest::newRow("half a ratio") << jfifHead(0, 64, 0) << square;
    QTest::newRow("dots per inch") << jfifHead(1, 300, 72) << square;
    QTest::newRow("dots per cm") << jfifHead(2, 64, 45) << square;
    // Sixteen bytes keep the unit at offset 13 and the horizontal number at 14 and 15, but lose
    // the vertical one.
    QTest::newRow("cut short") << jfifHead(0, 64, 45).left(16) << square;
    QTest::newRow("no JFIF segment") << QByteArray("\xFF\xD8\xFF\xE1\x00\x10"
                                                   "Exif\x00\x00",
                                                   12)
                                     << square;
    QTest::newRow("not a JPEG") << QByteArray("frame grab failed") << square;
    QTest::newRow("no bytes") << QByteArray() << square;
}

void PixelAspectTest::jfifPixelAspect()
{
    QFETCH(QByteArray, jpeg);
    QFETCH(std::optional<QSize>, aspect);

    // Without the :: the name would find this slot, which takes no arguments.
    QCOMPARE(::jfifPixelAspect(jpeg), aspect);
}

void PixelAspectTest::displaySize_data()
{
    QTest::addColumn<QSize>("stored");
    QTest::addColumn<QSize>("aspect");
    QTest::addColumn<QSize>("shown");

    // The height stays and the width is scaled: 720 * 64 / 45 = 1024.
    QTest::newRow("PAL 16:9") << QSize(720, 576) << QSize(64, 45) << QSize(1024, 576);
    QTest::newRow("PAL 4:3") << QSize(720, 576) << QSize(16, 15) << QSize(768, 576);
    QTest::newRow("HDV") << QSize(1440, 1080) << QSize(4, 3) << QSize(1920, 1080);
    QTest::newRow("narrow pixels") << QSize(720, 480) << QSize(8, 9) << QSize(640, 480);
    // 721 * 64 / 45 is 1025.4 and goes down; 722 in the next row gives 1026.8 and goes up.
    QTest::newRow("rounded down") << QSize(721, 576) << QSize(64, 45) << QSize(1025, 576);
    QTest::newRow("rounded up") << QSize(722, 576) << QSize(64, 45) << QSize(1027, 576);
    QTest::newRow("half rounds up") << QSize(1, 2) << QSize(3, 2) << QSize(2, 2);
    // 1 / 65535 would round to a width of 0, so 1 is the floor.
    QTest::newRow("never below one pixel") << QSize(1, 1) << QSize(1, 65535) << QSize(1, 1);
}

void PixelAspectTest::displaySize()
{
    QFETCH(QSize, stored);
    QFETCH(QSize, aspect);
    QFETCH(QSize, shown);

    QCOMPARE(::displaySize(stored, aspect), shown);
}

QTEST_GUILESS_MAIN(PixelAspectTest)
#include "tst_pixelshape.moc"
