// SPDX-License-Identifier: MIT
#pragma once

#include <QImage>
#include <QPixmap>
#include <QPoint>

class QPainter;

// The soft grey shadow of an image: (w + 6) x (h + 6), ARGB32, colour 0x808080, alpha from a
// 7 x 7 box filter over the image's transparency, limited to 0..225.
QImage shadowImage(const QImage &source);

// Draws the shadow and then the pixmap, both with their top-left corner at origin.
void drawWithShadow(QPainter &painter, const QPixmap &pixmap, QPoint origin);
