// SPDX-License-Identifier: MIT
#include "shadowreference.h"
#include "thumbs/shadow.h"

#include <QPainter>
#include <QRandomGenerator>
#include <QTest>

namespace {

// Checks the drop shadow in two ways: pixel by pixel against a reference filter over many image
// formats and shapes, and against fixed alpha values for a plain opaque block. The helpers here
// make the sources, from flat colour, seeded random alpha or a palette. The shadow image is
// expected to be 6 pixels wider and higher than its source, and the last test draws it under a
// pixmap to check that both share one origin, so that the shadow shows just to the right and
// below.
QImage filled(QSize size, QImage::Format format, QRgb pixel)
{
    QImage image(size, format);
    // This fill takes the raw pixel value of the format, not a colour, so 0 in an 8-bit grey image
    // is black.
    image.fill(pixel);
    return image;
}

// Every pixel gets a random alpha; zero and full alpha are made common, as they are the edges
// of the sums.
QImage randomAlpha(QSize size, QImage::Format format, quint32 seed)
{
    // The fixed seed gives the same image in every run, so a reported pixel can be looked at
    // again.
    QRandomGenerator random(seed);
    QImage image(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const int pick = random.bounded(4);
            const int alpha = pick == 0 ? 0 : pick == 1 ? 255 : random.bounded(256);
            image.setPixel(x, y, qRgba(random.bounded(256), 40, 200, alpha));
        }
    }
    // Converted last, so a format with fewer alpha bits rounds the values before either filter
    // sees them.
    return image.convertToFormat(format);
}

QImage indexedWithAlpha(QSize size)
{
    QImage image(size, QImage::Format_Indexed8);
    image.setColorTable({qRgba(0, 0, 0, 0), qRgba(255, 0, 0, 90), qRgba(0, 255, 0, 255)});
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, uint((x * 7 + y * 3) % 3));
    // For an indexed image setPixel took a palette index, here equal to x % 3, so the columns
    // cycle through alpha 0, 90 and 255.
    return image;
}

} // namespace

class ShadowTest : public QObject
{
    Q_OBJECT

private slots:
    void matchesDirectFilter_data();
    void matchesDirectFilter();
    void opaqueImageGivesFadingBand();
    void nullImageGivesInvisibleShadow();
    void drawsPixmapOverItsShadow();
};

void ShadowTest::matchesDirectFilter_data()
{
    QTest::addColumn<QImage>("source");

    const QSize block(13, 7);
    QTest::newRow("opaque, no alpha channel") << filled(block, QImage::Format_RGB32, 0xff336699);
    QTest::newRow("opaque, alpha channel")
        << filled(QSize(7, 13), QImage::Format_ARGB32, 0xff336699);
    QTest::newRow("fully transparent") << filled(block, QImage::Format_ARGB32, 0x00000000);
    // A null image has size 0 x 0, so the size check in the test expects a 6 x 6 shadow.
    QTest::newRow("null") << QImage();
    QTest::newRow("1 x 1 opaque") << filled(QSize(1, 1), QImage::Format_RGB32, 0xffffffff);
    QTest::newRow("1 x 1 half") << filled(QSize(1, 1), QImage::Format_ARGB32, 0x80ffffff);
    QTest::newRow("grey, no alpha channel") << filled(block, QImage::Format_Grayscale8, 0);
    QTest::newRow("one column") << randomAlpha(QSize(1, 40), QImage::Format_ARGB32, 1);
    QTest::newRow("one row") << randomAlpha(QSize(40, 1), QImage::Format_ARGB32, 2);
    QTest::newRow("narrower than the window")
        << randomAlpha(QSize(3, 30), QImage::Format_ARGB32, 3);
    QTest::newRow("random wide") << randomAlpha(QSize(57, 23), QImage::Format_ARGB32, 4);
    QTest::newRow("random tall") << randomAlpha(QSize(11, 120), QImage::Format_ARGB32, 5);
    QTest::newRow("random premultiplied")
        << randomAlpha(QSize(29, 31), QImage::Format_ARGB32_Premultiplied, 6);
    QTest::newRow("random 4-bit alpha")
        << randomAlpha(QSize(17, 19), QImage::Format_ARGB4444_Premultiplied, 7);
    QTest::newRow("random RGBA byte order")
        << randomAlpha(QSize(19, 17), QImage::Format_RGBA8888, 8);
    QTest::newRow("palette with alpha") << indexedWithAlpha(QSize(20, 15));
}

void ShadowTest::matchesDirectFilter()
{
    QFETCH(QImage, source);

    // The reference gets the very same image, so both filters start from equal alpha values.
    const QImage expected = referenceShadowImage(source);
    const QImage shadow = shadowImage(source);

    QCOMPARE(shadow.format(), QImage::Format_ARGB32);
    // Checked before the loop, so that the coordinates below lie inside the shadow.
    QCOMPARE(shadow.size(), source.size() + QSize(6, 6));
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x)
            if (shadow.pixel(x, y) != expected.pixel(x, y))
                QFAIL(qPrintable(QStringLiteral("pixel (%1, %2): %3, expected %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(shadow.pixel(x, y), 8, 16)
                                     .arg(expected.pixel(x, y), 8, 16)));
}

void ShadowTest::opaqueImageGivesFadingBand()
{
    const QImage shadow = shadowImage(filled(QSize(20, 10), QImage::Format_RGB32, 0xff000000));

    QCOMPARE(shadow.size(), QSize(26, 16));
    // The alpha falls in steps of 36 or 37, reaching 37 in the last column or row of the shadow.
    const QList<int> band = {219, 183, 146, 110, 73, 37};
    for (int i = 0; i < band.size(); ++i) {
        // The image covers columns 0 to 19 and rows 0 to 9, so i = 0 is the first pixel outside
        // it. Row 7 and column 12 are far enough from the corners for one edge alone to shape the
        // fade.
        QCOMPARE(qAlpha(shadow.pixel(20 + i, 7)), band[i]);  // right of the image
        QCOMPARE(qAlpha(shadow.pixel(12, 10 + i)), band[i]); // below it
    }
    QCOMPARE(qAlpha(shadow.pixel(10, 8)), 225); // the core never gets darker than this
    QCOMPARE(qAlpha(shadow.pixel(25, 15)), 6);  // the outer corner
    QCOMPARE(qAlpha(shadow.pixel(0, 0)), 6);    // where it fades in, hidden under the image
    // The mask drops the alpha, leaving the shadow's own colour, a mid grey although the source is
    // black.
    QCOMPARE(shadow.pixel(10, 8) & 0xffffff, 0x808080u);
}

void ShadowTest::nullImageGivesInvisibleShadow()
{
    const QImage shadow = shadowImage(QImage());

    QCOMPARE(shadow.size(), QSize(6, 6));
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x)
            QCOMPARE(qAlpha(shadow.pixel(x, y)), 0);
}

void ShadowTest::drawsPixmapOverItsShadow()
{
    QImage canvas(40, 30, QImage::Format_ARGB32_Premultiplied);
    // On a transparent canvas the shadow's alpha comes through unblended, so the values of the
    // fading band can be compared directly.
    canvas.fill(Qt::transparent);
    const QPixmap pixmap =
        QPixmap::fromImage(filled(QSize(20, 10), QImage::Format_RGB32, 0xff00ff00));

    QPainter painter(&canvas);
    drawWithShadow(painter, pixmap, QPoint(5, 4));
    // The painter is ended before the canvas is read, so that all drawing has reached it.
    painter.end();

    const QImage drawn = canvas.convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(drawn.pixel(5, 4), 0xff00ff00u);   // the pixmap's corner, not the shadow's
    QCOMPARE(drawn.pixel(24, 13), 0xff00ff00u); // the whole pixmap is on top
    // With the origin at (5, 4), canvas pixel (25, 11) is shadow pixel (20, 7), the first step of
    // the band, 219. Column 30 is shadow column 25, the last one, and 31 lies past its end.
    QCOMPARE(qAlpha(drawn.pixel(25, 11)), 219); // the band starts right after it
    QCOMPARE(qAlpha(drawn.pixel(30, 11)), 37);
    QCOMPARE(qAlpha(drawn.pixel(31, 11)), 0);
    QCOMPARE(qAlpha(drawn.pixel(4, 11)), 0); // nothing left of the origin
}

// QPixmap needs a GUI application object, which this main creates.
QTEST_MAIN(ShadowTest)
#include "tst_shadow.moc"
