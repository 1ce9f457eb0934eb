// SPDX-License-Identifier: MIT
#pragma once

#include "server/http/requestframing.h"

#include <array>
#include <atomic>
#include <chrono>
#include <httplib.h>
#include <optional>

// One client connection as the HTTP library reads and writes it, with the limits of
// serverlimits.h applied to every byte handed to the library: a request's head is capped in
// bytes and time from its first byte, its body is cut off at its framing's end and at the first
// byte past the largest body, and it must keep coming at a minimum rate, as must the reply be
// taken. A read that breaks a limit fails, and limitStatus() says which status answers it.
class LimitedStream final : public httplib::Stream
{
public:
    using Clock = std::chrono::steady_clock;

    LimitedStream(socket_t sock, std::uint64_t maxBody);

    // Waits until the next request's first byte is there, for at most `idle`; false when it
    // did not come, the peer closed, or `listening` became invalid (the server stops).
    bool waitForRequest(std::chrono::milliseconds idle, const std::atomic<socket_t> &listening);

    // A new request begins: its head is read next.
    void beginHead();

    // The head is read and the body is framed as `plan` says.
    void beginBody(const BodyPlan &plan);

    // Whether the body of the current request was read to its end (true without a body), so
    // that the connection can carry the next request.
    bool bodyComplete() const;

    // The status for the limit a read broke (408, 413, 431, 400 for a malformed chunked body),
    // or 0.
    int limitStatus() const { return m_limitStatus; }

    // Ends the connection. With `linger`, for a reply that did not wait for the whole request,
    // what the client still sends is read and dropped for a short while first, so that it gets
    // to read the reply instead of a reset.
    void close(bool linger);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char *ptr, size_t size) override;
    ssize_t write(const char *ptr, size_t size) override;
    void get_remote_ip_and_port(std::string &ip, int &port) const override;
    void get_local_ip_and_port(std::string &ip, int &port) const override;
    socket_t socket() const override { return m_socket; }

private:
    enum class Phase
    {
        Head,
        Body
    };

    ssize_t fail(int status);
    // Bytes from the socket into the buffer, waiting until `deadline` at most.
    ssize_t fill(Clock::time_point deadline);
    std::size_t takeBuffered(char *ptr, std::size_t size);

    socket_t m_socket;
    std::uint64_t m_maxBody;
    Phase m_phase = Phase::Head;
    Clock::time_point m_started;
    std::uint64_t m_headBytes = 0;
    BodyPlan m_plan;
    std::uint64_t m_bodyBytes = 0;
    std::optional<ChunkedBodyMeter> m_chunks;
    int m_limitStatus = 0;
    std::optional<Clock::time_point> m_replyStarted;
    std::uint64_t m_replyBytes = 0;
    std::array<char, 16 * 1024> m_buffer{};
    std::size_t m_bufferStart = 0;
    std::size_t m_bufferEnd = 0;
};
