// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>

// A PNG chunk: length, type, data and CRC.
QByteArray pngChunk(const QByteArray &type, const QByteArray &data);

// A grey 8-bit PNG of any claimed size, made by hand: black rows, optionally Adam7 interlaced.
// rows limits how many rows of image data it carries (-1 for all), for truncated images.
QByteArray handmadePng(quint32 width, quint32 height, bool interlaced = false, qint64 rows = -1);

// A grey JPEG written by libjpeg: baseline when scans is 1, otherwise progressive with one DC
// scan and scans - 1 AC scans (at most 63), each over its own band of coefficients.
QByteArray jpegWithScans(int width, int height, int scans);

// A progressive JPEG whose first AC scan is repeated until there are scans scans: the attack of
// a small file that costs a pass over the image per scan.
QByteArray jpegWithRepeatedScan(int width, int height, int scans);
