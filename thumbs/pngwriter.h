// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QImage>

// How many parts of an image are deflated at once here: one per core, at most four.
int deflateWidth();

// The image as PNG bytes with the pixels that QImage::save writes: 8 bits a channel, RGBA with
// straight alpha where the image has an alpha channel, else RGB, and its pHYs resolution. The
// rows are filtered as libpng does by default, and deflated in up to `parts` bands of rows at
// once, each primed with the 32 KiB before it and ending on a byte boundary, so that the bands
// join into one zlib stream only a few bytes longer than a single deflate's. Empty for a null
// image.
QByteArray encodePng(const QImage &image, int parts = deflateWidth());
