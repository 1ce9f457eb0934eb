// SPDX-License-Identifier: MIT
#include "server/http/limitedstream.h"

#include "server/serverlimits.h"

#include <algorithm>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cl = limits;

namespace {

// Clamped at both ends: a deadline already passed gives 0, because poll() takes a negative timeout
// as "wait for ever", and one hour at most keeps the value within an int. Fractions are cut, so
// 0.9 ms left counts as 0, which callers treat as expired.
int millisecondsUntil(LimitedStream::Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - LimitedStream::Clock::now());
    return int(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1000 * 3600));
}

bool waitFor(socket_t sock, short events, int milliseconds)
{
    pollfd entry{sock, events, 0};
    int ready = 0;
    do
        ready = ::poll(&entry, 1, milliseconds);
    while (ready < 0 && errno == EINTR);
    // A hang-up or socket error also makes poll() return above 0, so true means only that the next
    // recv() or send() will not block; that call then reports the failure.
    return ready > 0;
}

// The numeric flags keep getnameinfo() from asking a name server, which could block. On failure
// `ip` and `port` keep what the caller put in them.
void addressOf(const sockaddr_storage &address, socklen_t length, std::string &ip, int &port)
{
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr *>(&address), length, host, sizeof host,
                      service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(service);
}

} // namespace

// m_started holds no useful time until beginHead(), so that call must come before the first
// read(). The class has no destructor to end the connection: the socket stays open until close().
LimitedStream::LimitedStream(socket_t sock, std::uint64_t maxBody)
    : m_socket(sock), m_maxBody(maxBody)
{}

bool LimitedStream::waitForRequest(std::chrono::milliseconds idle,
                                   const std::atomic<socket_t> &listening)
{
    // Bytes read past the previous request's end are already the start of the next one; poll()
    // would not report them, as they have left the socket.
    if (m_bufferStart < m_bufferEnd)
        return true;
    // Short slices, so that a stopping server does not wait out every idle connection.
    const Clock::time_point deadline = Clock::now() + idle;
    while (listening != INVALID_SOCKET) {
        const int slice = std::min(millisecondsUntil(deadline), 100);
        if (waitFor(m_socket, POLLIN, slice)) {
            char probe = 0;
            // MSG_PEEK leaves the byte in the socket for the head's first read(). A result of 0
            // means that the peer closed, which poll() also reports as readable.
            return ::recv(m_socket, &probe, 1, MSG_PEEK) > 0;
        }
        if (slice == 0 || Clock::now() >= deadline)
            return false;
    }
    return false;
}

// Clears the counts and the limit status of the previous request but leaves m_buffer alone, since
// it may hold the first bytes of this one.
void LimitedStream::beginHead()
{
    m_phase = Phase::Head;
    m_started = Clock::now();
    m_headBytes = 0;
    m_plan = {};
    m_bodyBytes = 0;
    m_chunks.reset();
    m_limitStatus = 0;
    m_replyStarted.reset();
    m_replyBytes = 0;
}

void LimitedStream::beginBody(const BodyPlan &plan)
{
    // The clock starts again here, so time spent on the head is not taken from the body's. A limit
    // broken in the head stays set, and read() keeps failing.
    m_phase = Phase::Body;
    m_started = Clock::now();
    m_plan = plan;
    m_bodyBytes = 0;
    if (plan.refusal == 0 && plan.framing == BodyFraming::Chunked)
        m_chunks.emplace(m_maxBody);
}

bool LimitedStream::bodyComplete() const
{
    // A refused body is not read, so its bytes may still be on the way and would be taken for the
    // next request's head.
    if (m_phase == Phase::Head || m_plan.refusal != 0)
        return false;
    switch (m_plan.framing) {
    case BodyFraming::None:
        return true;
    case BodyFraming::Length:
        return m_bodyBytes == m_plan.length;
    case BodyFraming::Chunked:
        // m_chunks is set here: beginBody() creates it for each chunked plan without a refusal,
        // and refusals have returned above.
        return m_chunks->verdict() == ChunkedBodyMeter::Verdict::Complete;
    }
    return false;
}

ssize_t LimitedStream::fail(int status)
{
    m_limitStatus = status;
    return -1;
}

std::size_t LimitedStream::takeBuffered(char *ptr, std::size_t size)
{
    const std::size_t taken = std::min(size, m_bufferEnd - m_bufferStart);
    std::memcpy(ptr, m_buffer.data() + m_bufferStart, taken);
    m_bufferStart += taken;
    return taken;
}

// Call it only with an empty buffer, as it overwrites the buffer from the start. Running out of
// time sets 408; a closed peer (0) or a socket error (-1) is returned with the limit status still
// 0, so the two cases can be told apart.
ssize_t LimitedStream::fill(Clock::time_point deadline)
{
    const int wait = std::min(millisecondsUntil(deadline),
                              int(std::chrono::milliseconds(cl::readTimeout).count()));
    if (wait == 0 || !waitFor(m_socket, POLLIN, wait))
        return fail(408);
    ssize_t received = 0;
    do
        received = ::recv(m_socket, m_buffer.data(), m_buffer.size(), 0);
    while (received < 0 && errno == EINTR);
    if (received > 0) {
        m_bufferStart = 0;
        m_bufferEnd = std::size_t(received);
    }
    return received;
}

ssize_t LimitedStream::read(char *ptr, size_t size)
{
    // A broken limit is final for the request: later reads fail too, until beginHead() clears it.
    if (m_limitStatus != 0)
        return -1;
    Clock::time_point deadline;
    if (m_phase == Phase::Head) {
        if (m_headBytes >= cl::maxHeadBytes)
            return fail(431);
        // The read is cut to what the cap leaves, so the head can reach exactly maxHeadBytes;
        // asking for one more byte gives 431.
        size = std::min<std::uint64_t>(size, cl::maxHeadBytes - m_headBytes);
        deadline = m_started + cl::headTimeout;
    } else {
        if (m_plan.refusal != 0 || m_plan.framing == BodyFraming::None)
            return 0;
        if (m_plan.framing == BodyFraming::Length) {
            if (m_bodyBytes >= m_plan.length)
                return 0;
            // With a length of 10 and 7 bytes taken, a read of 4096 is cut to 3. What follows
            // stays in the buffer for the next request.
            size = std::min<std::uint64_t>(size, m_plan.length - m_bodyBytes);
        }
        // The deadline moves with the bytes taken: after 10 times minBodyBytesPerSecond it stands
        // at bodyGrace plus 10 s from beginBody(). It is checked only when the buffer is empty and
        // fill() has to wait.
        deadline = m_started + cl::bodyGrace +
                   std::chrono::milliseconds(m_bodyBytes * 1000 / cl::minBodyBytesPerSecond);
    }

    if (m_bufferStart == m_bufferEnd) {
        const ssize_t received = fill(deadline);
        if (received <= 0)
            return received;
    }
    const std::size_t taken = takeBuffered(ptr, size);
    if (m_phase == Phase::Head) {
        m_headBytes += taken;
        return ssize_t(taken);
    }
    m_bodyBytes += taken;
    // A chunked body does not tell its length beforehand, so the meter follows the chunks as they
    // pass. The piece is already copied to `ptr` when it fails, but the -1 keeps the caller from
    // counting it as read.
    if (m_chunks) {
        switch (m_chunks->feed(ptr, taken)) {
        case ChunkedBodyMeter::Verdict::TooLarge:
            return fail(413);
        case ChunkedBodyMeter::Verdict::Malformed:
            return fail(400);
        case ChunkedBodyMeter::Verdict::Reading:
        case ChunkedBodyMeter::Verdict::Complete:
            break;
        }
    }
    return ssize_t(taken);
}

bool LimitedStream::is_readable() const
{
    return m_bufferStart < m_bufferEnd ||
           waitFor(m_socket, POLLIN, int(std::chrono::milliseconds(limits::readTimeout).count()));
}

bool LimitedStream::is_writable() const
{
    // A reply must be taken at the pace a body must be sent at, so that a client reading a
    // large image a byte at a time cannot hold a worker either.
    const Clock::time_point paced =
        m_replyStarted.value_or(Clock::now()) + cl::bodyGrace +
        std::chrono::milliseconds(m_replyBytes * 1000 / cl::minBodyBytesPerSecond);
    // Two limits apply, the shorter one first: writeTimeout for a single stall, and the pace for
    // the reply as a whole.
    const int wait = std::min(millisecondsUntil(paced),
                              int(std::chrono::milliseconds(cl::writeTimeout).count()));
    return wait > 0 && waitFor(m_socket, POLLOUT, wait);
}

ssize_t LimitedStream::write(const char *ptr, size_t size)
{
    // Set before is_writable(), which measures the pace from it; the time a route took to prepare
    // the reply is therefore not counted.
    if (!m_replyStarted)
        m_replyStarted = Clock::now();
    if (!is_writable())
        return -1;
    ssize_t sent = 0;
    // MSG_NOSIGNAL turns a write to a departed client into an error return instead of a SIGPIPE,
    // which would by default end the process. send() may take less than `size`, and only what it
    // took counts towards the pace.
    do
        sent = ::send(m_socket, ptr, size, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent > 0)
        m_replyBytes += std::uint64_t(sent);
    return sent;
}

void LimitedStream::get_remote_ip_and_port(std::string &ip, int &port) const
{
    // sockaddr_storage has room for IPv4 and IPv6 addresses alike.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(m_socket, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        addressOf(address, length, ip, port);
}

void LimitedStream::get_local_ip_and_port(std::string &ip, int &port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_socket, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        addressOf(address, length, ip, port);
}

void LimitedStream::close(bool linger)
{
    ::shutdown(m_socket, SHUT_WR);
    if (linger) {
        const Clock::time_point deadline = Clock::now() + cl::lingerTime;
        char sink[16 * 1024];
        // Draining stops when the client closes its side (0), when recv() fails, or when a wait
        // passes with nothing arriving. The bytes are not looked at.
        while (waitFor(m_socket, POLLIN, millisecondsUntil(deadline)) &&
               ::recv(m_socket, sink, sizeof sink, 0) > 0) {
        }
    }
    ::close(m_socket);
}
