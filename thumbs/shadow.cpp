// SPDX-License-Identifier: MIT
#include "shadow.h"

#include <QPainter>
#include <algorithm>
#include <vector>

namespace {

constexpr int spread = 6; // the window is spread + 1 pixels on each side
constexpr int windowArea = (spread + 1) * (spread + 1);
constexpr int maxShadowAlpha = 225;
constexpr QRgb shadowColour = 0x808080;

// The alpha channel as one byte per pixel; a null image when every pixel is opaque.
QImage alphaOf(const QImage &source)
{
    if (!source.hasAlphaChannel())
        return QImage();
    return source.convertToFormat(QImage::Format_Alpha8);
}

} // namespace

// A pixel's sum of transparencies over its window equals 49 * 255 minus the sum of the source
// alphas inside the window, since outside counts as fully transparent. That alpha sum is kept
// as a running sum down each column and then along each row, so every pixel costs a few
// additions instead of 49 reads, and only one row of sums is held.
QImage shadowImage(const QImage &source)
{
    const int width = source.width();
    const int height = source.height();
    QImage shadow(width + spread, height + spread, QImage::Format_ARGB32);
    const QImage alpha = alphaOf(source);

    std::vector<int> columnSums(width, 0);
    auto addRow = [&](int y, int sign) {
        if (alpha.isNull()) {
            for (int &sum : columnSums)
                sum += sign * 255;
            return;
        }
        const uchar *line = alpha.constScanLine(y);
        for (int x = 0; x < width; ++x)
            columnSums[x] += sign * int(line[x]);
    };

    for (int r = 0; r < shadow.height(); ++r) {
        if (r < height)
            addRow(r, 1);
        if (r > spread)
            addRow(r - spread - 1, -1);

        auto *out = reinterpret_cast<QRgb *>(shadow.scanLine(r));
        int windowSum = 0;
        for (int c = 0; c < shadow.width(); ++c) {
            if (c < width)
                windowSum += columnSums[c];
            if (c > spread)
                windowSum -= columnSums[c - spread - 1];
            const int transparency = windowArea * 255 - windowSum;
            const int value = std::clamp(255 - transparency / windowArea, 0, maxShadowAlpha);
            out[c] = (QRgb(value) << 24) | shadowColour;
        }
    }
    return shadow;
}

void drawWithShadow(QPainter &painter, const QPixmap &pixmap, QPoint origin)
{
    painter.drawImage(origin, shadowImage(pixmap.toImage()));
    painter.drawPixmap(origin, pixmap);
}
