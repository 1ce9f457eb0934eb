// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>

// Whether the bytes are exactly one complete JPEG within the image limits: decoded at an eighth
// of its size, without a single corrupt-data warning, with at most limits::maxJpegScans scans,
// nothing after its end marker.
bool isWholeJpeg(const QByteArray &bytes);
