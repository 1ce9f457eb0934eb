// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>

// What one client connection may cost the service. A connection holds a worker thread while it
// is open, so these bound how long a slow or idle client can keep one, and how much it can make
// the service hold before its request is even routed.
namespace connectionlimits {

using namespace std::chrono_literals;

// Worker threads. Twice the 32 slow or idle connections that one client must not be able to
// starve the service with; a thread that waits on a socket costs a stack and no CPU. Beyond
// loopback the front (dist/nginx) caps connections per address well below this.
inline constexpr std::size_t workerThreads = 64;

// How long a new connection may wait before its first byte, and an idle keep-alive connection
// before its next request. The tool sends its requests back to back.
inline constexpr auto idleTimeout = 2s;

// Requests served on one connection before it is closed; the tool makes at most a few dozen.
inline constexpr std::size_t requestsPerConnection = 100;

// The request line and headers of one request: its bytes and the time from its first byte.
// The tool's heads are under 1 KiB; browsers' with cookies stay under 16 KiB.
inline constexpr std::size_t maxHeadBytes = 64 * 1024;
inline constexpr auto headTimeout = 10s;

// A body must keep coming, and a reply be taken: after a grace period, on average at least this
// many bytes a second (a 32 MiB body then has about 9 minutes), and no pause longer than
// readTimeout or writeTimeout.
inline constexpr auto bodyGrace = 10s;
inline constexpr std::size_t minBodyBytesPerSecond = 64 * 1024;
inline constexpr auto readTimeout = 5s;
inline constexpr auto writeTimeout = 5s;

// A chunk-size line with its extensions: the hex digits of any size, and room for an extension.
inline constexpr std::size_t maxChunkLineBytes = 1024;

// After an error reply to a request whose body was not read, the rest of the body is read and
// dropped for at most this long, so that the client sees the reply instead of a reset.
inline constexpr auto lingerTime = 2s;

} // namespace connectionlimits
