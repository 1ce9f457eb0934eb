// SPDX-License-Identifier: MIT
#pragma once

#include "hdrtosdr.h"

#include <QByteArray>
#include <QPixmap>
#include <QSize>

// The largest frame drawn, 8192 x 8192 (8K in both directions), is 256 MiB decoded, beyond Qt's
// default limit of 128 MiB on a decoded image; larger ones are refused as before.
inline constexpr int largestFrameSide = 8192;
inline constexpr int frameAllocationLimitMiB = 256;

// Frames of more pixels than 4096 x 2304 are held reduced to about that many: nine of them stay
// within 340 MB, where nine 8192 x 4320 frames would take 1.3 GB. The sheet draws cells at most
// 333 wide from them, and the screenshots are decoded from the bytes, whole.
inline constexpr qint64 largestFramePixelsHeldWhole = 4096 * 2304;

// Lets Qt decode images up to frameAllocationLimitMiB, for the frames and their screenshots. The
// first call, by the first FrameGrabs on the GUI thread before any frame or screenshot is decoded,
// sets the limit; it is never changed after.
void allowFramesUpToLargestSide();

// The size a frame of that stored size is held at: its own up to largestFramePixelsHeldWhole
// pixels, else scaled down with its shape kept to that many, rounded up.
QSize heldFrameSize(QSize stored);

// One grabbed frame as the run holds it.
struct DecodedFrame
{
    QPixmap pixels;   // at heldFrameSize; null where the bytes do not decode
    QByteArray bytes; // the frame's JPEG for the screenshots: as grabbed, or its SDR view
    QSize stored;     // the size ffmpeg grabbed it at; invalid where it does not decode
};

// What a frame's bytes are kept for: the sheet reads only their pixel aspect, a screenshot the
// whole picture.
enum class FrameUse
{
    SheetOnly,
    SheetAndScreenshot
};

// ffmpeg's JPEG of a frame, decoded. A frame of an HDR source is converted to SDR (see
// convertToSdr); where it may become a screenshot, its bytes become that picture encoded again as
// JPEG at quality 95, with the pixel aspect the grab gave it. An SDR frame, and an HDR frame for
// the sheet only, keeps its bytes as they are.
DecodedFrame decodeFrame(const QByteArray &jpeg, HdrSignal signal,
                         FrameUse use = FrameUse::SheetAndScreenshot);
