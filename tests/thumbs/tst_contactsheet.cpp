// SPDX-License-Identifier: MIT
#include "thumbs/capture.h"
#include "thumbs/contactsheet.h"
#include "thumbs/pngwriter.h"
#include "thumbs/timestamp.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QTest>
#include <algorithm>
#include <array>
#include <utility>

namespace {

const QSize smallFrame(192, 108); // the shape of 1080p, so cells are 333 x 187
const QRgb frameColour = qRgb(40, 160, 90);
const QRgb borderGrey = qRgb(160, 160, 164);
const int stretchedCell = 4;
// Kept by hand at what cellSize(smallFrame) gives: a width of 333 makes the height 333 * 108 / 192
// = 187.3, rounded down to 187. Tests that look up pixels of the sheet use this size, so it must
// change whenever smallFrame changes shape.
const QSize cell(333, 187);
const double interval = 386.67;

// Format_RGB32 has no alpha channel, so these frames are opaque, and any transparency a test finds
// in a sheet comes from the drawing of the sheet.
QPixmap solidFrame(QSize size, QRgb colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return QPixmap::fromImage(image);
}

// Four 20 x 20 quadrants: red, green / blue, yellow.
QPixmap quadrantFrame()
{
    QImage image(40, 40, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, 20, 20, Qt::red);
    painter.fillRect(20, 0, 20, 20, Qt::green);
    painter.fillRect(0, 20, 20, 20, Qt::blue);
    painter.fillRect(20, 20, 20, 20, Qt::yellow);
    // Ended before the conversion, so the painter has let go of the image and all four rectangles
    // are in it.
    painter.end();
    return QPixmap::fromImage(image);
}

// One frame for each cell, all of the same colour, so that cells differ in nothing but their
// timestamps. Tests that need an odd frame overwrite an entry of the returned list.
QList<QPixmap> solidFrames()
{
    return QList<QPixmap>(frameCount, solidFrame(smallFrame, frameColour));
}

// The step for tests that want a finished sheet. Returning false would end the drawing with no
// sheet, which afterCellCanStopDrawing checks.
const ProgressStep goOn = [](int, const QString &) {
    return true;
};

// Text as the window draws it between frames: digits at sub-pixel positions, in the sheet's font
// and a larger one, which leave FreeType's last glyph offset behind them.
void drawTextElsewhere(int n)
{
    // The image is thrown away; what counts is the state that rendering leaves in the font engine.
    // Both the digits and the fraction of the x position change with n: n = 1 draws "7
    // 0123456789:" at x = 3.37, n = 2 draws "14 0123456789:" at x = 3.74.
    QImage scratch(400, 60, QImage::Format_ARGB32_Premultiplied);
    scratch.fill(Qt::transparent);
    QPainter painter(&scratch);
    QFont large = QGuiApplication::font();
    large.setPixelSize(31);
    for (const QFont &font : {QGuiApplication::font(), large}) {
        painter.setFont(font);
        painter.drawText(QPointF(3 + 0.37 * n, 40), QStringLiteral("%1 0123456789:").arg(n * 7));
    }
}

// Draws, encodes and decodes again, so the assertions see what the image host gets.
QImage renderedSheet(const QList<QPixmap> &frames, QSize frameSize, double captureInterval)
{
    const std::optional<QImage> sheet = drawContactSheet(frames, frameSize, captureInterval, goOn);
    // A null image stands for a sheet that was not drawn. Since goOn lets each cell pass, callers
    // expect a real image; initTestCase checks this for the shared sheet.
    if (!sheet)
        return QImage();
    // Naming the format keeps Qt from trying other decoders. The conversion gives the images one
    // format with colours not multiplied by alpha, so they can be compared with each other and
    // with qRgb values.
    return QImage::fromData(encodePng(*sheet), "PNG").convertToFormat(QImage::Format_ARGB32);
}

// Where the label of cell k of the fixture may paint: the text's box at its baseline, widened
// by the outline.
QRect labelBox(int k)
{
    // Cells count from 0 and frames from 1, hence k + 1: cell 0 is labelled with the time of frame
    // 1.
    const QString label = timestampText(float(captureTime(k + 1, interval)));
    const QPoint origin = cellOrigin(k, cell);
    // The text starts 5 px from the left edge and its baseline lies 5 px above the lower one. For
    // cell 0, at (9, 9), that is (14, 191). The bounding rectangle of QFontMetrics is relative to
    // the baseline, so moving it there is enough.
    const QPoint baseline(origin.x() + 5, origin.y() + cell.height() - 5);
    const QRect text = QFontMetrics(QGuiApplication::font()).boundingRect(label);
    return text.translated(baseline).adjusted(-3, -3, 3, 3);
}

// Compares channel by channel, alpha included. An expected colour made with qRgb has alpha 255, so
// it matches nearly opaque pixels and no others.
bool near(QRgb actual, QRgb expected, int tolerance = 2)
{
    return qAbs(qRed(actual) - qRed(expected)) <= tolerance &&
           qAbs(qGreen(actual) - qGreen(expected)) <= tolerance &&
           qAbs(qBlue(actual) - qBlue(expected)) <= tolerance &&
           qAbs(qAlpha(actual) - qAlpha(expected)) <= tolerance;
}

// Prints the pixel as eight hexadecimal digits in the order alpha, red, green, blue, so a failure
// shows the transparency as well as the colour.
QString describe(QPoint at, QRgb pixel)
{
    return QStringLiteral("(%1, %2) is %3").arg(at.x()).arg(at.y()).arg(pixel, 8, 16);
}

// Pixels of the label's two colours in the area, leaving out the blends at the glyph edges.
struct LabelColours
{
    int white = 0;
    int black = 0;
};

// A pixel is white when even its darkest channel reaches 220, and black when even its brightest
// stays within 35. The solid frames' colour (40, 160, 90) is neither, as 40 is below 220 and 160
// above 35, so the frame behind a label adds nothing to the counts. The area must lie inside the
// sheet.
LabelColours labelColoursIn(const QImage &sheet, QRect area)
{
    LabelColours found;
    // QRect's bottom() and right() are the last row and column inside the rectangle, so both loops
    // include them.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = sheet.pixel(x, y);
            const int darkest = qMin(qRed(pixel), qMin(qGreen(pixel), qBlue(pixel)));
            const int brightest = qMax(qRed(pixel), qMax(qGreen(pixel), qBlue(pixel)));
            found.white += darkest >= 220 ? 1 : 0;
            found.black += brightest <= 35 ? 1 : 0;
        }
    }
    return found;
}

} // namespace

// Checks the contact sheet through its geometry, its pixels and its progress steps. The tests of
// background, shadow, stretching and label position share one sheet rendered by initTestCase and
// only read it; the others draw their own. Each function ending in _data supplies the rows for its
// namesake. The last test compares the sheet built up frame by frame with the one drawn at once,
// so it relies on the other tests for what that sheet should look like.
class ContactSheetTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void geometry_data();
    void geometry();
    void cellSizeFitsBox_data();
    void cellSizeFitsBox();
    void pngKeepsEveryPixelAndAlpha();
    void backgroundAndMarginsStayTransparent();
    void shadowBandBesideFrame();
    void otherSizedFrameIsStretchedToCell();
    void labelSitsInBottomLeftCorner();
    void labelShowsTimeOfItsFrame();
    void missingFramesLeaveEmptyCells();
    void textDrawnBeforeLeavesTheSheetAlone();
    void afterCellCanStopDrawing_data();
    void afterCellCanStopDrawing();
    void cellsDrawnAsFramesArriveGiveTheSameSheet_data();
    void cellsDrawnAsFramesArriveGiveTheSameSheet();

private:
    QImage m_sheet; // solid frames, with the quadrant frame in the stretched cell
};

// Qt Test runs this before the test functions and runs none of them if it fails, so the tests that
// read m_sheet need no null check of their own.
void ContactSheetTest::initTestCase()
{
    QList<QPixmap> frames = solidFrames();
    // One frame of another size and with four colours shows whether the picture is stretched; a
    // solid frame would look the same stretched or cropped.
    frames[stretchedCell] = quadrantFrame();
    m_sheet = renderedSheet(frames, smallFrame, interval);
    QVERIFY(!m_sheet.isNull());
}

// Cells lie 9 px apart and start 9 px from the top left. For 1920 x 1080 the columns are at 9, 9 +
// 333 + 9 = 351 and 693, the rows at 9, 9 + 187 + 9 = 205 and 401, and the height is 401 + 187 + 9
// = 597.
void ContactSheetTest::geometry_data()
{
    QTest::addColumn<QSize>("frameSize");
    QTest::addColumn<QSize>("expectedCell");
    QTest::addColumn<QSize>("sheet");
    QTest::addColumn<QList<int>>("columnXs");
    QTest::addColumn<QList<int>>("rowYs");

    QTest::newRow("1920 x 1080") << QSize(1920, 1080) << QSize(333, 187) << QSize(1036, 597)
                                 << QList<int>{9, 351, 693} << QList<int>{9, 205, 401};
    QTest::newRow("720 x 576") << QSize(720, 576) << QSize(333, 266) << QSize(1036, 834)
                               << QList<int>{9, 351, 693} << QList<int>{9, 284, 559};
    QTest::newRow("640 x 480") << QSize(640, 480) << QSize(333, 249) << QSize(1036, 783)
                               << QList<int>{9, 351, 693} << QList<int>{9, 267, 525};
    // Height is the limit here: 9999 * 100 / 4000 = 249.975, rounded down to 249. The sheet stays
    // 1036 wide although the columns move closer together.
    QTest::newRow("100 x 4000") << QSize(100, 4000) << QSize(249, 9999) << QSize(1036, 30033)
                                << QList<int>{9, 267, 525} << QList<int>{9, 10017, 20025};
}

void ContactSheetTest::geometry()
{
    QFETCH(QSize, frameSize);
    QFETCH(QSize, expectedCell);
    QFETCH(QSize, sheet);
    QFETCH(QList<int>, columnXs);
    QFETCH(QList<int>, rowYs);

    QCOMPARE(cellSize(frameSize), expectedCell);
    QCOMPARE(sheetSize(expectedCell), sheet);
    // Cells fill the sheet row by row: k % 3 picks the column and k / 3 the row, so cell 5 is in
    // the last column of the middle row.
    for (int k = 0; k < frameCount; ++k)
        QCOMPARE(cellOrigin(k, expectedCell), QPoint(columnXs[k % 3], rowYs[k / 3]));
}

// The box is 333 x 9999 and the fitted side is rounded down: 334 x 9999 gives 9999 * 333 / 334 =
// 9969.06, so 9969. A very thin frame can thus lose a side altogether, as 1 x 100000 does with
// width 0. A zero side on input gives the whole box, and the invalid size (-1, -1) gives a square.
void ContactSheetTest::cellSizeFitsBox_data()
{
    QTest::addColumn<QSize>("frameSize");
    QTest::addColumn<QSize>("expectedCell");

    const int huge = 1 << 30; // 9999 times this overflows 32 bits
    QTest::newRow("no frame decoded") << QSize(-1, -1) << QSize(333, 333);
    QTest::newRow("1 x 1") << QSize(1, 1) << QSize(333, 333);
    QTest::newRow("exactly the box") << QSize(333, 9999) << QSize(333, 9999);
    QTest::newRow("just wider than the box") << QSize(334, 9999) << QSize(333, 9969);
    QTest::newRow("zero width") << QSize(0, 480) << QSize(333, 9999);
    QTest::newRow("zero height") << QSize(640, 0) << QSize(333, 9999);
    QTest::newRow("hair-thin") << QSize(1, 100000) << QSize(0, 9999);
    QTest::newRow("huge square") << QSize(huge, huge) << QSize(333, 333);
    QTest::newRow("huge wide") << QSize(huge, 1) << QSize(333, 0);
    QTest::newRow("huge tall") << QSize(1, huge) << QSize(0, 9999);
}

void ContactSheetTest::cellSizeFitsBox()
{
    QFETCH(QSize, frameSize);
    QFETCH(QSize, expectedCell);

    QCOMPARE(cellSize(frameSize), expectedCell);
    // Holds the result to Qt's own scaling as well, so that the two agree on rounding and on sizes
    // that are zero or invalid.
    QCOMPARE(cellSize(frameSize), frameSize.scaled(333, 9999, Qt::KeepAspectRatio));
}

void ContactSheetTest::pngKeepsEveryPixelAndAlpha()
{
    const std::optional<QImage> drawn = drawContactSheet(solidFrames(), smallFrame, interval, goOn);
    QVERIFY(drawn);
    // The format matters to the last comparison: the sheet holds colours multiplied by alpha while
    // PNG stores them unmultiplied, so both sides are converted to ARGB32 first.
    QCOMPARE(drawn->format(), QImage::Format_ARGB32_Premultiplied);

    const QByteArray png = encodePng(*drawn);

    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    const QImage decoded = QImage::fromData(png, "PNG");
    // Asked before the conversion below, which would give even an opaque image an alpha channel.
    QVERIFY(decoded.hasAlphaChannel());
    QCOMPARE(decoded.convertToFormat(QImage::Format_ARGB32),
             drawn->convertToFormat(QImage::Format_ARGB32));
}

void ContactSheetTest::backgroundAndMarginsStayTransparent()
{
    QCOMPARE(m_sheet.size(), QSize(1036, 597));

    // Each cell paints its border just around it and its shadow 6 px to the right and below.
    QList<QRect> painted;
    // Each rectangle starts 2 px before the cell, for the border, and ends 6 px after it, for the
    // shadow: 2 + 6 = 8 more in each direction. At 341 x 195 with cells 342 and 196 px apart,
    // neighbours leave one clear row or column between them.
    for (int k = 0; k < frameCount; ++k)
        painted << QRect(cellOrigin(k, cell) - QPoint(2, 2), cell + QSize(8, 8));
    int transparent = 0;
    for (int y = 0; y < m_sheet.height(); ++y) {
        for (int x = 0; x < m_sheet.width(); ++x) {
            const QPoint at(x, y);
            if (std::any_of(painted.cbegin(), painted.cend(),
                            [at](const QRect &area) { return area.contains(at); }))
                continue;
            if (qAlpha(m_sheet.pixel(at)) != 0)
                QFAIL(qPrintable(describe(at, m_sheet.pixel(at))));
            // Counted so that the test cannot pass with rectangles that cover the whole sheet.
            // Here 1036 * 597 - 9 * 341 * 195 = 20037 pixels are left, well over the 4144 asked
            // for.
            ++transparent;
        }
    }
    QVERIFY(transparent > 4 * 1036); // the margins were really looked at
}

void ContactSheetTest::shadowBandBesideFrame()
{
    // The first two steps of the band lie over the border, which stays opaque and darkens; the
    // other four show on the transparent background.
    const QList<int> visibleBand = {146, 110, 73, 37, 0};
    // The first and last cells: one has neighbours to the right and below, the other has the
    // sheet's margins there.
    for (int k : {0, 8}) {
        const QPoint origin = cellOrigin(k, cell);
        // The first column to the right of the cell. The border takes this one and the next, so
        // the visible shadow starts at right + 2.
        const int right = origin.x() + cell.width();
        const int bottom = origin.y() + cell.height();
        const int midY = origin.y() + cell.height() / 2;
        const int midX = origin.x() + cell.width() / 2;
        for (const QPoint border : {QPoint(right, midY), QPoint(right + 1, midY),
                                    QPoint(midX, bottom), QPoint(midX, bottom + 1)}) {
            const QRgb pixel = m_sheet.pixel(border);
            QVERIFY2(qAlpha(pixel) == 255 && qRed(pixel) < qRed(borderGrey) && qRed(pixel) > 128,
                     qPrintable(describe(border, pixel)));
        }
        // The final 0 is the first pixel past the shadow, which fixes its width as well as its
        // strength. For cell 0 that is x = 348, just before the next cell's border at 349.
        for (int i = 0; i < visibleBand.size(); ++i) {
            for (const QPoint at : {QPoint(right + 2 + i, midY), QPoint(midX, bottom + 2 + i)}) {
                const QRgb pixel = m_sheet.pixel(at);
                QVERIFY2(qAlpha(pixel) == visibleBand[i], qPrintable(describe(at, pixel)));
                // A fully transparent pixel has no colour worth comparing. The wider tolerance of
                // 4 allows for rounding at low alpha: grey 128 at alpha 37 is stored as 128 * 37 /
                // 255, about 19, which turns back into 131.
                if (visibleBand[i] != 0)
                    QVERIFY2(near(pixel, qRgba(128, 128, 128, visibleBand[i]), 4),
                             qPrintable(describe(at, pixel)));
            }
        }
    }
}

// The 40 x 40 frame has to fill 333 x 187 without keeping its shape. The quarter points fall in
// the middle of each quadrant, and those 1 px from the edge show that the picture reaches the
// corners. Blue is sampled in its middle alone, since the label covers part of its corner.
void ContactSheetTest::otherSizedFrameIsStretchedToCell()
{
    const QPoint origin = cellOrigin(stretchedCell, cell);
    const int w = cell.width();
    const int h = cell.height();
    const struct
    {
        QPoint at;
        QRgb colour;
    } expected[] = {
        {{1, 1}, qRgb(255, 0, 0)},
        {{w / 4, h / 4}, qRgb(255, 0, 0)},
        {{w - 2, 1}, qRgb(0, 255, 0)},
        {{3 * w / 4, h / 4}, qRgb(0, 255, 0)},
        {{w / 4, 3 * h / 4}, qRgb(0, 0, 255)},
        {{3 * w / 4, 3 * h / 4}, qRgb(255, 255, 0)},
        {{w - 2, h - 2}, qRgb(255, 255, 0)},
    };
    for (const auto &point : expected) {
        const QPoint at = origin + point.at;
        QVERIFY2(near(m_sheet.pixel(at), point.colour),
                 qPrintable(describe(at, m_sheet.pixel(at))));
    }
}

void ContactSheetTest::labelSitsInBottomLeftCorner()
{
    for (int k = 0; k < frameCount; ++k) {
        // This cell shows the quadrants, so its pixels cannot be compared with the solid frame's
        // colour.
        if (k == stretchedCell)
            continue;
        const QRect cellArea(cellOrigin(k, cell), cell);
        // Cut to the cell so that border and shadow pixels are not counted as part of the label.
        const QRect box = labelBox(k).intersected(cellArea);

        const LabelColours inBox = labelColoursIn(m_sheet, box);
        // More than 20 pixels of each colour proves that both the text and its outline are there
        // without depending on the shapes of a particular font.
        QVERIFY2(inBox.white > 20 && inBox.black > 20,
                 qPrintable(QStringLiteral("%1 %2 %3").arg(k).arg(inBox.white).arg(inBox.black)));

        // Everywhere else the cell shows its frame untouched.
        for (int y = cellArea.top(); y <= cellArea.bottom(); ++y) {
            for (int x = cellArea.left(); x <= cellArea.right(); ++x) {
                const QPoint at(x, y);
                if (!box.contains(at) && m_sheet.pixel(at) != frameColour)
                    QFAIL(qPrintable(describe(at, m_sheet.pixel(at))));
            }
        }
    }
}

// Cell 8 shows frame 9, so 9 * 100 s equals 1 * 900 s. Counting frames from 0 would give 800 s and
// 0 s, and the comparison would fail.
void ContactSheetTest::labelShowsTimeOfItsFrame()
{
    // Cell 8 of a 100 s interval and cell 0 of a 900 s interval are both labelled 00:15:00; the
    // label of cell 0 at 100 s (00:01:40) looks different.
    const QImage every100 = renderedSheet(solidFrames(), smallFrame, 100.0);
    const QImage every900 = renderedSheet(solidFrames(), smallFrame, 900.0);
    const QRect lastCell(cellOrigin(8, cell), cell);
    const QRect firstCell(cellOrigin(0, cell), cell);

    QCOMPARE(every100.copy(lastCell), every900.copy(firstCell));
    // Without this, a sheet with no labels, or with the same label in each cell, would pass the
    // comparison above.
    QVERIFY(every100.copy(firstCell) != every900.copy(firstCell));
}

void ContactSheetTest::missingFramesLeaveEmptyCells()
{
    // Covers both ways a frame can be missing: cell 1 has a null pixmap, while cells 5 and 8 lie
    // past the end of the list. Cell 4 is the last one with a picture.
    QList<QPixmap> frames(5, solidFrame(smallFrame, frameColour));
    frames[1] = QPixmap();

    const QImage drawn = renderedSheet(frames, smallFrame, interval);

    QCOMPARE(drawn.size(), QSize(1036, 597));
    for (int k : {1, 5, 8}) {
        const QPoint origin = cellOrigin(k, cell);
        const QPoint centre = origin + QPoint(cell.width() / 2, cell.height() / 2);
        // 3 px past the cell, where a filled cell's shadow has alpha 110. An empty cell casts
        // none, so the pixel must be clear.
        const QPoint beyondBorder = origin + QPoint(cell.width() + 3, cell.height() / 2);
        // The left border, which no shadow darkens even on a filled cell, so it can be compared
        // exactly.
        const QPoint onBorder = origin + QPoint(-1, cell.height() / 2);
        QCOMPARE(qAlpha(drawn.pixel(centre)), 0);
        QCOMPARE(qAlpha(drawn.pixel(beyondBorder)), 0);
        QCOMPARE(drawn.pixel(onBorder), borderGrey);
        const LabelColours label = labelColoursIn(drawn, labelBox(k));
        QVERIFY2(label.white > 20 && label.black > 20,
                 qPrintable(QStringLiteral("%1 %2 %3").arg(k).arg(label.white).arg(label.black)));
    }
    QCOMPARE(drawn.pixel(cellOrigin(4, cell) + QPoint(50, 50)), frameColour);
}

// The labels' outlines must not depend on what text the process drew before.
void ContactSheetTest::textDrawnBeforeLeavesTheSheetAlone()
{
    QList<QPixmap> frames = solidFrames();
    const std::optional<QImage> first = drawContactSheet(frames, smallFrame, 10.0, goOn);
    // Each round leaves the font engine in another state, so a sheet that depended on it would
    // have to match by chance three times. The images are compared as drawn, without going through
    // PNG.
    for (int n = 1; n <= 3; ++n) {
        drawTextElsewhere(n);
        const std::optional<QImage> again = drawContactSheet(frames, smallFrame, 10.0, goOn);
        QVERIFY(first && again);
        QVERIFY2(*again == *first, qPrintable(QString::number(n)));
    }
}

void ContactSheetTest::afterCellCanStopDrawing_data()
{
    QTest::addColumn<int>("stopAfter"); // 0: never
    QTest::addColumn<int>("calls");

    // Steps count from 1, so a stopAfter of 0 matches none of them. Stopping after the ninth cell
    // still yields no sheet, although all cells have been drawn by then.
    QTest::newRow("never stopped") << 0 << 9;
    QTest::newRow("stopped after the first cell") << 1 << 1;
    QTest::newRow("stopped after cell 4") << 4 << 4;
    QTest::newRow("stopped after the last cell") << 9 << 9;
}

void ContactSheetTest::afterCellCanStopDrawing()
{
    QFETCH(int, stopAfter);
    QFETCH(int, calls);

    QList<int> values;
    QStringList labels;
    // Records each call before answering, so the step that stops the drawing is in the lists too.
    const ProgressStep afterCell = [&](int value, const QString &label) {
        values << value;
        labels << label;
        return value != stopAfter;
    };

    const std::optional<QImage> drawn =
        drawContactSheet(solidFrames(), smallFrame, interval, afterCell);

    QCOMPARE(drawn.has_value(), stopAfter == 0);
    QCOMPARE(values.size(), calls);
    for (int i = 0; i < calls; ++i) {
        QCOMPARE(values[i], i + 1);
        QCOMPARE(labels[i], QStringLiteral("Skalowanie miniaturek (%1/9)...").arg(i + 1));
    }
}

void ContactSheetTest::cellsDrawnAsFramesArriveGiveTheSameSheet_data()
{
    QTest::addColumn<QSize>("frameSize");
    QTest::addColumn<QList<int>>("arrival");
    QTest::addColumn<int>("missing"); // a frame that does not decode, 0 for none
    QTest::addColumn<QSize>("lastFrameSize");
    QTest::addColumn<int>("stopAfter");

    const QList<int> inOrder{1, 2, 3, 4, 5, 6, 7, 8, 9};
    const QList<int> reversed{9, 8, 7, 6, 5, 4, 3, 2, 1};
    const QList<int> pairsSwapped{2, 1, 4, 3, 6, 5, 8, 7, 9};
    // Cells 333 x 4 a row apart by 13 px: the labels reach over the cells above them.
    const QSize flat(2000, 24);

    QTest::newRow("frame order") << smallFrame << inOrder << 0 << smallFrame << 0;
    QTest::newRow("reversed, frame 3 missing") << smallFrame << reversed << 3 << smallFrame << 0;
    // Frame 2 arrives first and has no size to offer, so cells cannot be sized from the first
    // arrival alone.
    QTest::newRow("pairs swapped, the first to arrive missing")
        << smallFrame << pairsSwapped << 2 << smallFrame << 0;
    QTest::newRow("the last frame missing, last to arrive")
        << smallFrame << inOrder << 9 << smallFrame << 0;
    QTest::newRow("labels overlap other cells, reversed") << flat << reversed << 0 << flat << 0;
    QTest::newRow("labels overlap other cells, pairs swapped")
        << flat << pairsSwapped << 5 << flat << 0;
    // The first eight frames call for cells of 333 x 187, but the square ninth one makes them 333
    // x 333. The finished sheet must follow the ninth, whatever was drawn earlier.
    QTest::newRow("the first frame to arrive has another size than the one that sizes the cells")
        << smallFrame << inOrder << 0 << QSize(100, 100) << 0;
    QTest::newRow("stopped at cell 5") << smallFrame << reversed << 3 << smallFrame << 5;
}

// The frames arrive one by one in any order, each cell drawn as soon as it may be; the finished
// sheet and its steps must be those of the sheet drawn at once.
void ContactSheetTest::cellsDrawnAsFramesArriveGiveTheSameSheet()
{
    QFETCH(QSize, frameSize);
    QFETCH(QList<int>, arrival);
    QFETCH(int, missing);
    QFETCH(QSize, lastFrameSize);
    QFETCH(int, stopAfter);

    QList<QPixmap> frames;
    for (int k = 0; k < frameCount; ++k) {
        const QSize size = k == frameCount - 1 ? lastFrameSize : frameSize;
        // Each frame gets its own colour, so a picture that ends up in the wrong cell shows.
        frames.append(k + 1 == missing ? QPixmap()
                                       : solidFrame(size, qRgb(25 * k, 220 - 20 * k, 90 + k)));
    }
    // The last frame sizes the cells unless it is missing; then the size shared by the other
    // frames is used.
    const QSize decidingSize = missing == frameCount ? frameSize : lastFrameSize;

    QList<std::pair<int, QString>> steps;
    const ProgressStep recordStep = [&](int value, const QString &label) {
        steps.append({value, label});
        return value != stopAfter;
    };
    const std::optional<QImage> atOnce =
        drawContactSheet(frames, decidingSize, interval, recordStep);
    // Empties the list for the second run, as recordStep goes on appending to the same one.
    const QList<std::pair<int, QString>> stepsAtOnce = std::exchange(steps, {});

    CellByCellSheet sheet(interval);
    std::array<QPixmap, frameCount> arrived;
    for (int n : arrival) {
        // The rows above the last row of cells are being deflated when the last frame arrives.
        if (n == arrival.last() && frameSize == smallFrame &&
            std::is_sorted(arrival.begin(), arrival.end()))
            QVERIFY(sheet.finalRows() > cellOrigin(6, cellSize(frameSize)).y() - 9);
        // Stored before frameArrived is called, which is given all the frames that have arrived so
        // far, this one included.
        arrived[n - 1] = frames[n - 1];
        // Draws other text between the cells, as the window does, so labels drawn at different
        // moments must still come out the same as those drawn in one go.
        drawTextElsewhere(n);
        sheet.frameArrived(n, arrived, arrived[n - 1].isNull() ? QSize() : arrived[n - 1].size());
    }
    // Cells apart from each other wait for nothing: when the last frame arrives, only its cell is
    // left, so a sheet finished with that frame alone is the whole sheet.
    if (frameSize == smallFrame && cellSize(lastFrameSize) == cellSize(frameSize)) {
        CellByCellSheet allButLast(interval);
        std::array<QPixmap, frameCount> before;
        for (int n : arrival.first(arrival.size() - 1)) {
            before[n - 1] = frames[n - 1];
            allButLast.frameArrived(n, before, before[n - 1].isNull() ? QSize() : frameSize);
        }
        // Null pixmaps for all cells but the last to arrive. A cell that frameArrived had left
        // undrawn would stay empty here, and the comparison below would fail.
        QList<QPixmap> lastOnly(frameCount);
        lastOnly[arrival.last() - 1] = frames[arrival.last() - 1];
        // Uses goOn and not recordStep, because steps must still be empty when the main sheet is
        // finished below.
        const std::optional<QImage> finished = allButLast.finish(lastOnly, decidingSize, goOn);
        const std::optional<QImage> whole = drawContactSheet(frames, decidingSize, interval, goOn);
        QVERIFY(finished && whole);
        QVERIFY(*finished == *whole);
    }
    const std::optional<QImage> cellByCell = sheet.finish(frames, decidingSize, recordStep);

    // frameArrived takes no step function, so these steps come from finish alone. They must run in
    // cell order whatever the order of arrival, and end at the same cell when stopped.
    QCOMPARE(steps, stepsAtOnce);
    QCOMPARE(cellByCell.has_value(), stopAfter == 0);
    QCOMPARE(atOnce.has_value(), stopAfter == 0);
    // The row that stops at cell 5 has no sheet on either side, so there are no pixels to compare.
    if (atOnce) {
        QCOMPARE(cellByCell->size(), atOnce->size());
        QVERIFY(*cellByCell == *atOnce);
        // Rows deflated before the sheet was finished must hold their finished pixels too.
        const QImage sent = QImage::fromData(sheet.png(*cellByCell), "PNG");
        QCOMPARE(sent.convertToFormat(QImage::Format_ARGB32),
                 atOnce->convertToFormat(QImage::Format_ARGB32));
    }
}

// Sets up the GUI application that QPixmap and the default font need, then runs the slots. The
// class has Q_OBJECT in a .cpp file, so its moc output is included at the end.
QTEST_MAIN(ContactSheetTest)
#include "tst_contactsheet.moc"
