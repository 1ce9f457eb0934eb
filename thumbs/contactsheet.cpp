// SPDX-License-Identifier: MIT
#include "contactsheet.h"

#include "capture.h"
#include "shadow.h"
#include "timestamp.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace {

constexpr int cellBoxWidth = 333;
constexpr int cellBoxHeight = 9999;
constexpr int gap = 9;
constexpr int columns = 3;
constexpr int labelInset = 5;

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
    QImage sheet(sheetSize(cell), QImage::Format_ARGB32_Premultiplied);
    sheet.fill(Qt::transparent);

    QPainter painter(&sheet);
    const QPen borderPen(Qt::gray, 3.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    const QPen outlinePen(Qt::black, 4.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    for (int k = 0; k < frameCount; ++k) {
        const int n = k + 1;
        const QPoint origin = cellOrigin(k, cell);

        painter.setPen(borderPen);
        painter.drawRect(QRect(origin, cell));

        // Scaling a null frame would only log a warning; it stays an empty cell either way.
        const QPixmap frame = frames.value(k);
        const QPixmap scaled =
            frame.isNull() ? QPixmap()
                           : frame.scaled(cell, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        drawWithShadow(painter, scaled, origin);

        const QString label = timestampText(float(captureTime(n, captureInterval)));
        const QPointF baseline(origin.x() + labelInset, origin.y() + cell.height() - labelInset);
        QPainterPath labelPath;
        labelPath.addText(baseline, QGuiApplication::font(), label);
        painter.strokePath(labelPath, outlinePen);
        painter.setPen(Qt::white);
        painter.drawText(baseline, label);

        if (!afterCell(n,
                       QStringLiteral("Skalowanie miniaturek (%1/%2)...").arg(n).arg(frameCount))) {
            painter.end();
            return std::nullopt;
        }
    }
    painter.end();
    return sheet;
}
