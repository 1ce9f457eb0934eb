// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QSize>
#include <optional>

// The pixel aspect ratio (width : height of one pixel) that ffmpeg writes into each JPEG it
// grabs: the JFIF density fields when their unit is 0, i.e. a ratio rather than dots per inch.
// Nothing for square pixels, for another unit and for bytes without a JFIF segment.
std::optional<QSize> jfifPixelAspect(const QByteArray &jpeg);

// The JPEG with the JFIF density fields (unit and both densities) of another, so that a frame
// encoded again keeps the pixel aspect ffmpeg gave it; unchanged unless both have a JFIF segment.
QByteArray withJfifPixelAspectOf(QByteArray jpeg, const QByteArray &from);

// The shape a frame of that stored size is shown at: its width times the pixel aspect, rounded,
// its height kept (720 x 576 at 64:45 gives 1024 x 576).
QSize displaySize(QSize stored, QSize pixelAspect);

// The size a frame is shown at, from its stored size and its JPEG bytes.
QSize frameDisplaySize(QSize stored, const QByteArray &jpeg);
