// SPDX-License-Identifier: MIT
#pragma once

#include "progressstep.h"

#include <QImage>
#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QSize>
#include <optional>

inline constexpr int sheetWidth = 1036;

// The frame size scaled to fit 333 x 9999 with its aspect ratio kept.
QSize cellSize(QSize frameSize);

// 1036 wide, three cell rows with 9 px margins and gaps.
QSize sheetSize(QSize cellSize);

// Top-left corner of cell k (0..8, row-major).
QPoint cellOrigin(int k, QSize cellSize);

// Draws the labelled 3 x 3 sheet of nine frames; afterCell is told of every cell and may stop
// the drawing, which then yields nothing.
std::optional<QImage> drawContactSheet(const QList<QPixmap> &frames, QSize frameSize,
                                       double captureInterval, const ProgressStep &afterCell);
