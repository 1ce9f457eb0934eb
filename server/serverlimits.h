// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

// The limits on what clients send, each sized by the largest real run it must still allow.
namespace limits {

// Image sides: the tallest contact sheet is 1036 × 30033 (cells of at most 9999 pixels, three
// rows and four 9-pixel margins); an 8K frame is 7680 × 4320 in either orientation.
inline constexpr int maxImageSide = 32768;
// Pixels of one image: an 8K frame has 33.2 million, the tallest sheet 31.1 million; a DCI 8K
// frame (8192 × 4320, 35.4 million) still passes.
inline constexpr qint64 maxImagePixels = 40'000'000;
// Scans of one JPEG: encoders write 1 (baseline) to about 10 (progressive); each scan costs a
// pass over the whole image, so a file of thousands of tiny scans would take seconds.
inline constexpr int maxJpegScans = 50;
// Working memory of one JPEG check. A baseline JPEG needs a few MB whatever its size; a
// progressive or multi-scan one holds all its coefficients, so this passes a progressive 4K
// frame (about 25 MB at 4:2:0, 50 MB at 4:4:4) and refuses a progressive 8K one.
inline constexpr long jpegWorkingMemory = 64L * 1024 * 1024;
// Memory for one PNG ancillary chunk (text, colour profile) once decompressed; real profiles are
// well under 1 MB.
inline constexpr long maxPngChunkMemory = 4L * 1024 * 1024;

// The fields of a description, in bytes once decoded. A media report is 2 to 10 KB, about 40 KB
// for a remux with dozens of tracks and chapters: 4 MiB holds 50 such files (80 KiB each).
inline constexpr qsizetype maxReportsBytes = 4 * 1024 * 1024;
// A sheet link is the public base URL, "/i/", 64 hex digits and ".png": under 300 bytes even
// behind a long public URL, so 64 KiB holds the links of 200 files.
inline constexpr qsizetype maxSheetLinksBytes = 64 * 1024;
// The run uploads three screenshots; 64 KiB is ample for them and many more.
inline constexpr qsizetype maxScreenshotLinksBytes = 64 * 1024;
// A file name is at most 255 bytes on Linux file systems and 255 UTF-16 units (up to 765 bytes
// of UTF-8) elsewhere.
inline constexpr qsizetype maxFileNameBytes = 1024;

} // namespace limits
