// SPDX-License-Identifier: MIT
#include "contactsheet.h"

#include "capture.h"
#include "framegrabs.h"
#include "shadow.h"
#include "timestamp.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRawFont>
#include <algorithm>
#include <utility>

namespace {

constexpr int cellBoxWidth = 333;
constexpr int cellBoxHeight = 9999;
constexpr int gap = 9;
constexpr int columns = 3;
constexpr int labelInset = 5;
constexpr int borderWidth = 3;
constexpr int outlineWidth = 4;
constexpr int shadowSpread = 6;

QPointF labelBaseline(QPoint origin, QSize cell)
{
    return QPointF(origin.x() + labelInset, origin.y() + cell.height() - labelInset);
}

QString labelOf(int k, double captureInterval)
{
    return timestampText(float(captureTime(k + 1, captureInterval)));
}

// Qt outlines text with the sub-pixel offset last given to FreeType for the font file, which any
// text drawn before leaves behind, so a label's outline could land a fraction of a pixel apart
// from one cell or sheet to the next and paint other pixels. Measuring a glyph with a new engine
// of the font (another size shares the file but none of its cache) loads it with no offset, so
// the outline that follows is the font's own whatever was drawn before.
void clearGlyphOffset(const QFont &font)
{
    QRawFont probe = QRawFont::fromFont(font);
    probe.setPixelSize(probe.pixelSize() + 1);
    const QList<quint32> glyphs = probe.glyphIndexesForString(QStringLiteral("0"));
    if (!glyphs.isEmpty())
        probe.boundingRect(glyphs.first());
}

QPainterPath labelPathOf(int k, QSize cell, double captureInterval)
{
    clearGlyphOffset(QGuiApplication::font());
    QPainterPath path;
    path.addText(labelBaseline(cellOrigin(k, cell), cell), QGuiApplication::font(),
                 labelOf(k, captureInterval));
    return path;
}

void drawCell(QPainter &painter, int k, const QPixmap &frame, QSize cell, double captureInterval)
{
    const QPoint origin = cellOrigin(k, cell);
    painter.setPen(QPen(Qt::gray, borderWidth, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawRect(QRect(origin, cell));

    // Scaling a null frame would only log a warning; it stays an empty cell either way.
    const QPixmap scaled =
        frame.isNull() ? QPixmap()
                       : frame.scaled(cell, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    drawWithShadow(painter, scaled, origin);

    painter.strokePath(labelPathOf(k, cell, captureInterval),
                       QPen(Qt::black, outlineWidth, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setPen(Qt::white);
    painter.drawText(labelBaseline(origin, cell), labelOf(k, captureInterval));
}

// Every pixel cell k may paint, with margins wider than the border's and the outline's half
// widths, also for glyphs drawn a pixel or two off their outline. The border's margin must not
// grow: it just meets the shadow of the cell beside, and cells side by side would wait for each
// other.
QRect cellFootprint(int k, QSize cell, double captureInterval)
{
    constexpr int margin = outlineWidth;
    const QPoint origin = cellOrigin(k, cell);
    const QRect border =
        QRect(origin, cell).adjusted(-borderWidth, -borderWidth, borderWidth, borderWidth);
    const QRect shadow(origin, cell + QSize(shadowSpread, shadowSpread));
    const QRect outline = labelPathOf(k, cell, captureInterval)
                              .boundingRect()
                              .toAlignedRect()
                              .adjusted(-margin, -margin, margin, margin);
    const QRect text = QFontMetrics(QGuiApplication::font())
                           .boundingRect(labelOf(k, captureInterval))
                           .translated(labelBaseline(origin, cell).toPoint())
                           .adjusted(-margin, -margin, margin, margin);
    return border.united(shadow).united(outline).united(text);
}

QString cellStepLabel(int n)
{
    return QStringLiteral("Skalowanie miniaturek (%1/%2)...").arg(n).arg(frameCount);
}

// A band of the sheet's PNG ends above each row of cells, where the rows above are final once
// the cells before it are drawn.
QList<int> bandEnds(const std::array<QRect, frameCount> &footprints)
{
    QList<int> ends;
    for (int row = 1; row < frameCount / columns; ++row) {
        const auto highest =
            std::min_element(footprints.begin() + row * columns, footprints.end(),
                             [](const QRect &a, const QRect &b) { return a.top() < b.top(); });
        ends.append(highest->top());
    }
    return ends;
}

QImage emptySheet(QSize cell)
{
    QImage sheet(sheetSize(cell), QImage::Format_ARGB32_Premultiplied);
    sheet.fill(Qt::transparent);
    return sheet;
}

// Draws the cells not drawn yet into sheet in frame order, telling afterCell of every cell, drawn
// now or before; afterCell may stop the drawing, which then yields nothing.
std::optional<QImage> drawCellsLeft(QImage sheet, const std::array<bool, frameCount> &drawn,
                                    const QList<QPixmap> &frames, QSize cell,
                                    double captureInterval, const ProgressStep &afterCell)
{
    QPainter painter(&sheet);
    for (int k = 0; k < frameCount; ++k) {
        if (!drawn[k])
            drawCell(painter, k, frames.value(k), cell, captureInterval);
        if (!afterCell(k + 1, cellStepLabel(k + 1))) {
            painter.end();
            return std::nullopt;
        }
    }
    painter.end();
    return sheet;
}

} // namespace

// As QSize::scaled with Qt::KeepAspectRatio, 64-bit so that no frame size overflows; a zero
// side, which has no aspect ratio, gives the whole box.
QSize cellSize(QSize frameSize)
{
    const qint64 frameWidth = frameSize.width();
    const qint64 frameHeight = frameSize.height();
    if (frameWidth == 0 || frameHeight == 0)
        return QSize(cellBoxWidth, cellBoxHeight);
    const qint64 fittedWidth = cellBoxHeight * frameWidth / frameHeight;
    if (fittedWidth <= cellBoxWidth)
        return QSize(int(fittedWidth), cellBoxHeight);
    return QSize(cellBoxWidth, int(cellBoxWidth * frameHeight / frameWidth));
}

QSize sheetSize(QSize cellSize)
{
    return QSize(sheetWidth, columns * cellSize.height() + (columns + 1) * gap);
}

QPoint cellOrigin(int k, QSize cellSize)
{
    const int column = k % columns;
    const int row = k / columns;
    return QPoint(column * cellSize.width() + gap * (column + 1),
                  row * cellSize.height() + gap * (row + 1));
}

std::optional<QImage> drawContactSheet(const QList<QPixmap> &frames, QSize frameSize,
                                       double captureInterval, const ProgressStep &afterCell)
{
    const QSize cell = cellSize(frameSize);
    return drawCellsLeft(emptySheet(cell), {}, frames, cell, captureInterval, afterCell);
}

void CellByCellSheet::frameArrived(int n, std::span<const QPixmap> frames, QSize displaySize)
{
    m_arrived[n - 1] = true;
    if (!m_cell && displaySize.width() >= 1 && displaySize.height() >= 1) {
        m_cell = cellSize(displaySize);
        m_sheet = emptySheet(*m_cell);
        for (int k = 0; k < frameCount; ++k)
            m_footprints[k] = cellFootprint(k, *m_cell, m_captureInterval);
        m_png = BandedPng(m_sheet, bandEnds(m_footprints));
    }
    if (m_cell)
        drawReadyCells(frames);
}

// Drawing cell k before an earlier cell j gives the same pixels as frame order when nothing
// they paint overlaps. One pass in frame order suffices: a cell drawn can only free later ones.
void CellByCellSheet::drawReadyCells(std::span<const QPixmap> frames)
{
    QPainter painter(&m_sheet);
    for (int k = 0; k < frameCount; ++k) {
        if (!m_arrived[k] || m_drawn[k])
            continue;
        bool overlapsEarlierToCome = false;
        for (int j = 0; j < k; ++j)
            overlapsEarlierToCome |= !m_drawn[j] && m_footprints[j].intersects(m_footprints[k]);
        if (overlapsEarlierToCome)
            continue;
        drawCell(painter, k, frames[k], *m_cell, m_captureInterval);
        m_drawn[k] = true;
    }
    painter.end();
    m_png.rowsFinal(m_sheet, finalRows());
}

int CellByCellSheet::finalRows() const
{
    if (!m_cell)
        return 0;
    int rows = m_sheet.height();
    for (int k = 0; k < frameCount; ++k) {
        if (!m_drawn[k])
            rows = std::min(rows, m_footprints[k].top());
    }
    return std::max(rows, 0);
}

QByteArray CellByCellSheet::png(const QImage &finished)
{
    return std::exchange(m_png, BandedPng()).finish(finished);
}

std::optional<QImage> CellByCellSheet::finish(const QList<QPixmap> &frames, QSize frameSize,
                                              const ProgressStep &afterCell)
{
    const QSize cell = cellSize(frameSize);
    if (m_cell != cell) {
        m_sheet = QImage();
        m_png = BandedPng();
        return drawContactSheet(frames, frameSize, m_captureInterval, afterCell);
    }
    return drawCellsLeft(std::exchange(m_sheet, QImage()), m_drawn, frames, cell, m_captureInterval,
                         afterCell);
}

void drawAsFramesArrive(const FrameGrabs &grabs, CellByCellSheet &sheet)
{
    QObject::connect(&grabs, &FrameGrabs::frameArrived, &grabs, [&grabs, &sheet](int n) {
        sheet.frameArrived(n, grabs.frames(), grabs.displaySize(n));
    });
}
