// SPDX-License-Identifier: MIT
#include "shadowreference.h"

#include <algorithm>

// Blurs the transparency of the source with a plain 7 by 7 mean and turns it into a grey image
// with alpha, 6 pixels larger each way.
QImage referenceShadowImage(const QImage &source)
{
    const QRect inside = source.rect();
    QImage shadow(source.width() + 6, source.height() + 6, QImage::Format_ARGB32);
    for (int r = 0; r < shadow.height(); ++r) {
        for (int c = 0; c < shadow.width(); ++c) {
            int sum = 0;
            for (int j = 0; j < 7; ++j) {
                for (int i = 0; i < 7; ++i) {
                    // The window ends at (c, r), so output pixel (0, 0) sees only source pixel (0,
                    // 0); the 48 places outside count as transparent.
                    const QPoint at(c - 6 + i, r - 6 + j);
                    const int transparency =
                        inside.contains(at) ? 255 - qAlpha(source.pixel(at)) : 255;
                    sum += int(1.0 * transparency);
                }
            }
            // A corner beside one opaque pixel gives 48 * 255 / 49 = 249, so alpha 6. A wholly
            // opaque window gives 255, cut to 225.
            const int alpha = std::clamp(255 - sum / 49, 0, 225);
            shadow.setPixel(c, r, (uint(alpha) << 24) | 0x808080);
        }
    }
    return shadow;
}
