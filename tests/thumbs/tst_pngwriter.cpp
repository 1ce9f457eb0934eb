// SPDX-License-Identifier: MIT
#include "thumbs/pngwriter.h"

#include <QBuffer>
#include <QPainter>
#include <QRandomGenerator>
#include <QTest>
#include <algorithm>

namespace {

// Grain over a gradient, as film frames have, so that the deflate has real work and few matches.
QImage grainy(QSize size, QImage::Format format, quint32 seed)
{
    QRandomGenerator random(seed);
    QImage image(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int grain = int(random.bounded(40));
            line[x] = qRgb((x * 200 / size.width() + grain) & 0xff,
                           (y * 200 / size.height() + grain) & 0xff, 90 + grain);
        }
    }
    return image.convertToFormat(format);
}

// What a sheet holds: grainy cells on a transparent background, each with a band of partly
// transparent pixels beside it, whose colours only straight alpha keeps apart.
QImage sheetLike(QSize size)
{
    QImage sheet(size, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(Qt::transparent);
    QPainter painter(&sheet);
    const QSize cell(size.width() / 3 - 12, size.height() / 3 - 12);
    const QImage frame = grainy(cell, QImage::Format_RGB32, 7);
    for (int k = 0; k < 9; ++k) {
        const QPoint origin((k % 3) * (cell.width() + 9) + 9, (k / 3) * (cell.height() + 9) + 9);
        for (int step = 1; step <= 6; ++step)
            painter.fillRect(QRect(origin + QPoint(step, step), cell), QColor(20, 30, 40, 24));
        painter.drawImage(origin, frame);
    }
    painter.end();
    return sheet;
}

QByteArray savedByQt(const QImage &image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

QImage decoded(const QByteArray &png)
{
    return QImage::fromData(png, "PNG").convertToFormat(QImage::Format_ARGB32);
}

// How many rows the bands started ahead hold, as the file shows it: those rows were copied when
// they became final, so finishing an image in which they differ keeps them as they were. Rows
// where a band may start are changed; the first of them that the file has changed is where the
// bands ahead end. They lie a band's priming apart, so that no band deflated by finish is primed
// with a changed row that the file holds as it was.
int rowsTakenAhead(BandedPng &png, const QImage &image, QList<int> bandStarts)
{
    std::sort(bandStarts.begin(), bandStarts.end());
    QImage changed = image;
    for (const int y : bandStarts) {
        if (y < image.height())
            std::fill_n(reinterpret_cast<QRgb *>(changed.scanLine(y)), image.width(),
                        qRgb(1, 2, 3));
    }
    const QImage file = decoded(png.finish(changed));
    const QImage before = decoded(savedByQt(image));
    for (const int y : bandStarts) {
        if (y < image.height() &&
            !std::equal(file.constScanLine(y), file.constScanLine(y) + file.bytesPerLine(),
                        before.constScanLine(y)))
            return y;
    }
    return image.height();
}

} // namespace

class PngWriterTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void samePixelsAsQtsWriter_data();
    void samePixelsAsQtsWriter();
    void nullImageGivesNothing();
    void bandsDeflatedAheadJoinTheRest_data();
    void bandsDeflatedAheadJoinTheRest();
};

void PngWriterTest::samePixelsAsQtsWriter_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("parts");
    QTest::addColumn<bool>("splits"); // large enough to be deflated in bands

    const QImage sheet = sheetLike(QSize(1036, 597));
    const QImage opaque = grainy(QSize(700, 400), QImage::Format_RGB32, 3);
    // 29 bytes a row: a band is primed with over a thousand rows before it.
    const QImage tallNarrow = grainy(QSize(7, 20000), QImage::Format_ARGB32_Premultiplied, 5);
    const QImage oneRow = grainy(QSize(900, 1), QImage::Format_ARGB32, 9);
    const QImage onePixel = grainy(QSize(1, 1), QImage::Format_RGB32, 11);
    for (const int parts : {1, 2, 3, 4}) {
        const QByteArray name = QByteArray::number(parts) + " parts";
        QTest::newRow("sheet, " + name) << sheet << parts << (parts > 1);
        QTest::newRow("opaque, " + name) << opaque << parts << (parts > 1);
        QTest::newRow("tall and narrow, " + name) << tallNarrow << parts << (parts > 1);
        QTest::newRow("one row, " + name) << oneRow << parts << false;
        QTest::newRow("one pixel, " + name) << onePixel << parts << false;
    }
}

// The pixels must be exactly those of today's sheets, alpha and the colour under it included;
// the file at most 5 % larger.
void PngWriterTest::samePixelsAsQtsWriter()
{
    QFETCH(QImage, image);
    QFETCH(int, parts);
    QFETCH(bool, splits);

    const QByteArray png = encodePng(image, parts);
    const QByteArray reference = savedByQt(image);

    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    const QImage result = QImage::fromData(png, "PNG");
    QVERIFY(!result.isNull());
    QCOMPARE(result.hasAlphaChannel(), image.hasAlphaChannel());
    QCOMPARE(result.convertToFormat(QImage::Format_ARGB32), decoded(reference));
    QCOMPARE(result.dotsPerMeterX(), image.dotsPerMeterX());
    QVERIFY2(
        png.size() <= reference.size() * 105 / 100,
        qPrintable(QStringLiteral("%1 bytes against %2").arg(png.size()).arg(reference.size())));
    // Otherwise the join of the bands would not have been tried at all.
    QCOMPARE(png != encodePng(image, 1), splits);
}

void PngWriterTest::nullImageGivesNothing()
{
    QVERIFY(encodePng(QImage(), 2).isEmpty());
}

void PngWriterTest::bandsDeflatedAheadJoinTheRest_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QList<int>>("bandEnds");
    QTest::addColumn<QList<int>>("finalRows"); // each rowsFinal in turn
    QTest::addColumn<int>("rowsAhead");
    QTest::addColumn<QSize>("finishedSize"); // the image finished, when not the one planned for

    const QImage sheet = sheetLike(QSize(1036, 597));
    const QImage tallNarrow = grainy(QSize(7, 20000), QImage::Format_ARGB32_Premultiplied, 5);
    const QList<int> cellRows{202, 398};
    const QSize same;
    QTest::newRow("the sheet's cell rows one by one")
        << sheet << cellRows << QList<int>{202, 398, 597} << 398 << same;
    QTest::newRow("two bands final at once") << sheet << cellRows << QList<int>{450} << 398 << same;
    QTest::newRow("rows short of the band's end")
        << sheet << cellRows << QList<int>{201} << 0 << same;
    QTest::newRow("no row final before the end") << sheet << cellRows << QList<int>{} << 0 << same;
    QTest::newRow("bands too small for a thread merged into the next")
        << sheet << QList<int>{30, 60, 250} << QList<int>{60, 250} << 250 << same;
    QTest::newRow("a band ending below the last row is not planned")
        << sheet << QList<int>{597, 5000} << QList<int>{5000} << 0 << same;
    QTest::newRow("all rows but the last")
        << sheet << QList<int>{596} << QList<int>{597} << 596 << same;
    QTest::newRow("primed with over a thousand rows before each band")
        << tallNarrow << QList<int>{9000, 18000} << QList<int>{9000, 18000} << 18000 << same;
    QTest::newRow("bands of an image of another size are left out")
        << sheet << cellRows << QList<int>{300} << 202 << QSize(1036, 400);
}

// Bands deflated while the rows below them are still changing must join the rest into the same
// pixels, the file no more than 5 % larger than Qt's, and into the same bytes whenever the rows
// became final.
void PngWriterTest::bandsDeflatedAheadJoinTheRest()
{
    QFETCH(QImage, image);
    QFETCH(QList<int>, bandEnds);
    QFETCH(QList<int>, finalRows);
    QFETCH(int, rowsAhead);
    QFETCH(QSize, finishedSize);

    BandedPng png(image, bandEnds);
    // Told the same, to show which rows went ahead.
    BandedPng watched(image, bandEnds);
    for (const int rows : finalRows) {
        // The rows below those final are still being drawn: they differ until the end.
        QImage step = image;
        for (int y = std::max(rows, 0); y < step.height(); ++y)
            std::fill_n(step.scanLine(y), step.bytesPerLine(), uchar(rows & 0xff));
        png.rowsFinal(step, rows);
        watched.rowsFinal(step, rows);
    }
    const QList<int> bandStarts = QList<int>{0} + bandEnds;
    QCOMPARE(rowsTakenAhead(watched, image, bandStarts), rowsAhead);

    const QImage finished =
        finishedSize.isValid() ? image.copy(QRect(QPoint(0, 0), finishedSize)) : image;
    const QByteArray bytes = png.finish(finished);
    const QByteArray reference = savedByQt(finished);
    QCOMPARE(decoded(bytes), decoded(reference));
    // Finished, it holds no band ahead for the next image.
    QCOMPARE(rowsTakenAhead(png, image, bandStarts), 0);
    QVERIFY2(
        bytes.size() <= reference.size() * 105 / 100,
        qPrintable(QStringLiteral("%1 bytes against %2").arg(bytes.size()).arg(reference.size())));
    if (!finishedSize.isValid())
        QCOMPARE(bytes, BandedPng(image, bandEnds).finish(image));
}

QTEST_GUILESS_MAIN(PngWriterTest)
#include "tst_pngwriter.moc"
