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
// Decoded bytes above which an image's check is heavy work, run at most one a core so that each
// takes its full speed and small checks never wait behind them. Checks decode about 400 MB a
// second on a small machine: below this a check takes tens of milliseconds (a 4K frame, 25 MB,
// stays light), above it up to half a second (an 8K frame at 16 bits, 199 MB).
inline constexpr qint64 heavyCheckDecodedBytes = 32'000'000;
// The first bytes of an uploaded image kept to tell a heavy check from its header.
inline constexpr qsizetype imageHeadBytes = 8 * 1024;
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
// for a remux with dozens of tracks and chapters: 4 MiB holds 50 reports of twice that (80 KiB).
inline constexpr qsizetype maxReportsBytes = 4 * 1024 * 1024;
// A sheet link is the public base URL, "/i/", 64 hex digits and ".png": under 300 bytes even
// behind a long public URL, so 64 KiB holds the links of 200 files.
inline constexpr qsizetype maxSheetLinksBytes = 64 * 1024;
// The run uploads three screenshots; 64 KiB is ample for them and many more.
inline constexpr qsizetype maxScreenshotLinksBytes = 64 * 1024;
// A file name is at most 255 bytes on Linux file systems and 255 UTF-16 units (up to 765 bytes
// of UTF-8) elsewhere.
inline constexpr qsizetype maxFileNameBytes = 1024;

// What one version of a description costs the database beyond its bytes, counted against the
// client's quota with them: the row's header and fixed columns, its entries in the indexes and
// its share of a page's free space. Measured with 3000 tiny descriptions (33 bytes) of new pages,
// a version took 101 bytes in SQLite and about 300 in PostgreSQL (150 for the version's row and
// key, 150 for the new page's), so counting 512 on top of its bytes (545 for such a version) keeps
// a client that fills its quota with them well within four times its quota on disk, with room for a
// column or index more.
inline constexpr qint64 versionRowBytes = 512;

// Connections. The engine waits on every connection at once (epoll), so an idle or slow one
// costs a socket and its buffer, not a thread; these bound how many one client can hold, how
// long, and how much each can make the service keep before its request is even routed.

// Threads of the engine. They move bytes between sockets, buffers and image files (an image is
// read from its file in blocks as the socket takes it), write the request log and close what an
// exchange leaves (an image reply's file, an abandoned upload's private file), and run no route,
// check or database call, so one per core is enough (at least two, so that one busy with a large
// write never holds up the rest).
inline constexpr unsigned minEngineThreads = 2;
// How long a stopping service lets the replies it has begun go out before it closes their
// connections: enough for any page to a reader at local speed, short against a service manager's
// stop timeout.
inline constexpr int stopGraceMs = 2000;

// Work that may block (routes, image checks, page pieces, database calls, file writes) runs on a
// pool of workers (server/scheduling), two per core and at least eight: an upload's fsyncs and a
// database's round trips hold a worker without using a core, so a 2-core machine still keeps
// both cores busy. A client runs at most half of them at once, so that one client, however many
// connections it opens, never holds every worker. This many tasks run at once on the prompt lane
// (routes) and as many on the bulk lane (bodies, small checks, later pieces of replies), each
// lane with threads of its own, so that uploads never take a page view's worker; large image
// checks run on a third lane, one a core (SchedulingLimits::heavyWorkers).
inline constexpr unsigned minWorkers = 8;
// The CPU priority (nice value, of 19) of the workers that run bulk and heavy work: body writes
// and image checks, the pieces of long replies. At 5 such a thread weighs a third of one at the
// service's own priority, so that a page view or image read of another client takes a core within
// a time slice while uploads check at full speed, yet uploads still get a fair part of the cores
// when reads keep them busy.
inline constexpr int bulkWorkNiceness = 5;
// Tasks of one client waiting for a worker; one more gets 503 with Retry-After. The tool sends one
// request at a time and the tests up to 8 at once; a browser opens 6 connections, and a user
// behind a front counts for that front's one client key: 32 leaves room for all of them.
inline constexpr unsigned waitingPerClient = 32;
// A client whose images keep being refused makes the workers decode for nothing: the time of its
// refused work is counted, and once it has spent this budget its requests get 429 until it has
// regained some. A refused sheet takes milliseconds and the largest image that is
// checked about a second, so an honest client never comes near it; an attacker gets a few
// seconds of one worker, then 5 % of one.
inline constexpr std::chrono::milliseconds refusedWorkBudget{4000};
inline constexpr std::chrono::milliseconds refusedWorkRegainedPerSecond{50};

// Connections from one client: an IPv4 address, or an IPv6 /64 (one of them is a single link;
// its host part is the device's to choose, so an attacker has billions of addresses in it). Far
// more than a browser (6) or the tool (1) opens and than the tests open at once (over 32), room
// for a few users behind one address (a campus, a carrier's NAT), yet one client holds at most
// 1.6 % of the 4000 in all; it takes 63 clients at their cap to fill the total (60 leave 4 % of
// it), so the total, not this cap, bounds a crowd. A connection over any cap is accepted and
// closed at once, so that it never waits in the listen queue in front of other clients'
// connections.
inline constexpr unsigned maxConnectionsPerAddress = 64;

// A subscriber: the IPv6 network a provider delegates to one customer, whose /64s are its links.
// Providers delegate a /56 (the usual recommendation for homes and small sites) down to a /48;
// counting /56s bounds what one customer reaches by spreading over its 256 links, while a
// customer delegated a /48 is still 256 subscribers. Its /64s together get this many times one
// client's limits (the hourly quota, connections, the share of the workers): a household or an
// office uses a few links at once, and one attacker's whole /56 gets no more than four clients.
// Both are options (--subscriber-prefix, --subscriber-factor).
inline constexpr int subscriberPrefixLength = 56;
inline constexpr unsigned subscriberFactor = 4;

// Connections from one --trusted-proxy address, which carries the connections of all the
// clients behind it: at least the max_conns of the shipped nginx sites (200), with room for a
// second front on the same address.
inline constexpr unsigned maxConnectionsPerTrustedProxy = 1024;

// Connections in all, within the process's file descriptors (main raises the soft limit to the
// hard one, and the shipped units set it): a reserve of them for the database and the rest, then
// one connection for every two, since a connection being sent an image holds its file too (a
// quarter of them when there are few). Past the cap a connection is closed at once; a client
// that comes when no descriptor is left is answered 503 through a spare one.
inline constexpr unsigned maxConnections = 4000;
inline constexpr unsigned reservedDescriptors = 128;

// Memory of one connection's request head and buffers. The tool's heads are under 1 KiB and
// browsers' with cookies stay under 16 KiB; a head that does not fit gets 431 (a request line
// that does not, 414). All connections together hold at most 250 MiB, those of one address 4 MiB.
inline constexpr std::size_t connectionMemory = 64 * 1024;

// Seconds a connection may stay silent: waiting for its first byte, idle between keep-alive
// requests, or in the middle of a request or a reply. The tool sends its requests back to back.
inline constexpr unsigned idleSeconds = 5;

// The request line and headers must be in this long after the connection opened or the last
// reply ended, however they dribble in.
inline constexpr std::chrono::seconds headTimeout{10};

// A body must keep coming: after a grace period, on average at least this many bytes a second
// (a 32 MiB body then has about 9 minutes).
inline constexpr std::chrono::seconds bodyGrace{10};
inline constexpr std::size_t minBodyBytesPerSecond = 64 * 1024;

// The headers of one part of an upload form: the tool's are under 200 bytes, browsers' under
// 1 KiB; longer ones make the form malformed (400).
inline constexpr std::size_t maxPartHeadBytes = 16 * 1024;

// An upload's image is written to its file in pieces of this size, so that with the engine's
// buffer, the body read while a 64 KiB piece of it is with a worker and the image's head, an
// upload holds at most about 0.5 MiB of memory, however large it is or however slowly it comes;
// a 1 MB sheet takes about five writes.
inline constexpr qsizetype uploadBufferBytes = 192 * 1024;

// After a reply that refused a body before its end, the rest of the body is read and dropped for
// at most this long, so that the client sees the reply instead of a reset.
inline constexpr std::chrono::seconds lingerTime{2};

// How long a client refused for want of free space is told to wait (Retry-After): space comes
// back only when the operator frees or adds some, which takes minutes; a retry sooner would only
// be refused again.
inline constexpr qint64 freeSpaceRetrySeconds = 600;

// How long a client is told to wait (Retry-After) when the service failed it for a fault of its
// own that passes by itself: out of descriptors, an image it could not read back, a database that
// did not answer in time. Short: a reload a second later usually works.
inline constexpr int unavailableRetrySeconds = 1;

} // namespace limits
