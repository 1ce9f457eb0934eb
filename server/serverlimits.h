// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>
#include <chrono>
#include <cstddef>

// The limits on what clients send, each sized by the largest real run it must still allow.
namespace limits {

// Image sides: the tallest contact sheet is 1036 × 30033 (cells of at most 9999 pixels, three
// rows and four 9-pixel margins); an 8K frame is 7680 × 4320 in either orientation.
inline constexpr int maxImageSide = 32768;
// Pixels of one image: an 8K frame has 33.2 million, the tallest sheet 31.1 million; a DCI 8K
// frame (8192 × 4320, 35.4 million) still passes.
inline constexpr qint64 maxImagePixels = 40'000'000;
// Decoded bytes of one PNG, which bound the time of its check: an 8K frame at 16 bits per RGB
// channel is 199 million; 40 million pixels at 16 bits per RGBA channel (320 million) would take
// over 2 s on a small machine.
inline constexpr qint64 maxPngDecodedBytes = 200'000'000;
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

// Connections. A connection holds a worker thread while it is open, so these bound how long a
// slow or idle client can keep one, and how much it can make the service hold before its request
// is even routed.

// Worker threads. Twice the 32 slow or idle connections that one client must not be able to
// starve the service with; a thread that waits on a socket costs a stack and no CPU. Beyond
// loopback the front (dist/nginx) caps connections per address well below this.
inline constexpr std::size_t workerThreads = 64;

// How long a new connection may wait before its first byte, and an idle keep-alive connection
// before its next request. The tool sends its requests back to back.
inline constexpr std::chrono::seconds idleTimeout{2};

// Requests served on one connection before it is closed; the tool makes at most a few dozen.
inline constexpr std::size_t requestsPerConnection = 100;

// The request line and headers of one request: its bytes and the time from its first byte.
// The tool's heads are under 1 KiB; browsers' with cookies stay under 16 KiB.
inline constexpr std::size_t maxHeadBytes = 64 * 1024;
inline constexpr std::chrono::seconds headTimeout{10};

// A body must keep coming, and a reply be taken: after a grace period, on average at least this
// many bytes a second (a 32 MiB body then has about 9 minutes), and no pause longer than
// readTimeout or writeTimeout.
inline constexpr std::chrono::seconds bodyGrace{10};
inline constexpr std::size_t minBodyBytesPerSecond = 64 * 1024;
inline constexpr std::chrono::seconds readTimeout{5};
inline constexpr std::chrono::seconds writeTimeout{5};

// A chunk-size line with its extensions: the hex digits of any size, and room for an extension.
inline constexpr std::size_t maxChunkLineBytes = 1024;

// After an error reply to a request whose body was not read, the rest of the body is read and
// dropped for at most this long, so that the client sees the reply instead of a reset.
inline constexpr std::chrono::seconds lingerTime{2};

} // namespace limits
