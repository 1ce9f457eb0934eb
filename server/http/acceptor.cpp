// SPDX-License-Identifier: MIT
#include "server/http/acceptor.h"

#include "server/http/socketreply.h"
#include "server/serverlimits.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

void logProblem(const std::string &what)
{
    std::fprintf(stderr, "opisgen-server: %s\n", what.c_str());
    std::fflush(stderr);
}

// How many connections the process's file descriptors allow: a reserve for the database and the
// rest, then one connection for every two descriptors, since a connection that is sent an image
// holds the image's file too.
unsigned connectionCap()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return limits::maxConnections;
    if (files.rlim_cur <= 2 * limits::reservedDescriptors)
        return unsigned(files.rlim_cur / 4);
    return unsigned(std::min<rlim_t>(limits::maxConnections,
                                     (files.rlim_cur - limits::reservedDescriptors) / 2));
}

ConnectionLimits connectionLimits()
{
    const unsigned total = connectionCap();
    return {std::min(limits::maxConnectionsPerAddress, total),
            std::min(limits::maxConnectionsPerTrustedProxy, total), total};
}

// A refusal answered 503 before the connection closes, so that the client reads a reply, not a
// reset: what the head has sent is read first, since a close with unread bytes discards the
// reply. A connection over a cap is answered at once, so that a client whose earlier connection
// still lingers reads a refusal it can retry after; one that came when the process had no
// descriptor left first waits up to `headWaitMs` for a head sent at once.
void answerBusy(int socket, const HttpReply &reply, int headWaitMs)
{
    if (headWaitMs > 0) {
        pollfd readable{socket, POLLIN, 0};
        ::poll(&readable, 1, headWaitMs);
    }
    char head[4096];
    while (::recv(socket, head, sizeof head, MSG_DONTWAIT) > 0) {
    }
    writeAtOnce(socket, reply);
    ::shutdown(socket, SHUT_WR);
}

} // namespace

std::string numericAddress(const sockaddr *address)
{
    const socklen_t length = address->sa_family == AF_INET6  ? sizeof(sockaddr_in6)
                             : address->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                             : 0;
    char host[NI_MAXHOST] = {};
    if (length == 0 ||
        ::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return host;
}

Acceptor::Acceptor(ConnectionCaps::OwnerOf connectionOwner, HttpReply busyReply)
    : m_busyReply(std::move(busyReply)), m_caps(connectionLimits(), std::move(connectionOwner))
{}

Acceptor::~Acceptor()
{
    stop();
}

int Acceptor::bind(const std::string &address, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    if (::getaddrinfo(address.empty() ? nullptr : address.c_str(), std::to_string(port).c_str(),
                      &hints, &found) != 0)
        return -1;
    int bound = -1;
    for (const addrinfo *candidate = found; candidate && bound < 0;
         candidate = candidate->ai_next) {
        const int sock = ::socket(candidate->ai_family,
                                  candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (sock < 0)
            continue;
        // Address reuse only, for quick restarts: SO_REUSEPORT would let a second server bind
        // the same port and take half of the requests.
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(sock, candidate->ai_addr, candidate->ai_addrlen) == 0 &&
            ::listen(sock, SOMAXCONN) == 0)
            bound = sock;
        else
            ::close(sock);
    }
    ::freeaddrinfo(found);
    if (bound < 0)
        return -1;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(bound, reinterpret_cast<sockaddr *>(&local), &length);
    m_listening = bound;
    return local.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6 &>(local).sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in &>(local).sin_port);
}

bool Acceptor::start(HandOver handOver, std::function<void()> failed)
{
    // What wakes the thread to stop: without it a stop could never end the thread.
    m_wake = ::eventfd(0, EFD_CLOEXEC);
    if (m_wake < 0) {
        logProblem(std::string("cannot make the acceptor's wake-up descriptor: ") +
                   std::strerror(errno));
        return false;
    }
    m_handOver = std::move(handOver);
    m_failed = std::move(failed);
    m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_thread = std::thread([this] { run(); });
    return true;
}

void Acceptor::stop()
{
    if (m_thread.joinable()) {
        const std::uint64_t wake = 1;
        if (::write(m_wake, &wake, sizeof wake) != sizeof wake)
            logProblem(std::string("cannot wake the acceptor: ") + std::strerror(errno));
        m_thread.join();
    }
    for (int *descriptor : {&m_wake, &m_spare, &m_listening}) {
        if (*descriptor >= 0)
            ::close(std::exchange(*descriptor, -1));
    }
}

bool Acceptor::admit(int socket, const sockaddr *peer, socklen_t length)
{
    const std::string address = numericAddress(peer);
    {
        std::lock_guard lock(m_capsMutex);
        if (!m_caps.admit(address)) {
            ++m_refused;
            answerBusy(socket, m_busyReply, 0);
            ::close(socket);
            return false;
        }
    }
    if (m_handOver(socket, peer, length))
        return true;
    closed(address);
    return false;
}

void Acceptor::closed(const std::string &address)
{
    std::lock_guard lock(m_capsMutex);
    m_caps.closed(address);
}

void Acceptor::run()
{
    pollfd watched[2] = {{m_listening, POLLIN, 0}, {m_wake, POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            // Without its acceptor the service would take no connection while it looks alive:
            // it stops instead, so that its manager sees it end and starts it again.
            logProblem(std::string("waiting for connections failed: ") + std::strerror(errno) +
                       "; stopping");
            m_failed();
            return;
        }
        if (watched[1].revents != 0)
            return;
        if (watched[0].revents != 0)
            acceptWaiting();
    }
}

void Acceptor::acceptWaiting()
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int socket = ::accept4(m_listening, reinterpret_cast<sockaddr *>(&peer), &length,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket >= 0) {
            admit(socket, reinterpret_cast<const sockaddr *>(&peer), length);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if ((errno == EMFILE || errno == ENFILE) && refuseWithoutDescriptors())
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
}

bool Acceptor::refuseWithoutDescriptors()
{
    // The spare descriptor makes room for one client at a time to be told.
    if (m_spare < 0)
        return false;
    ::close(m_spare);
    const int socket = ::accept4(m_listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket >= 0) {
        ++m_refused;
        answerBusy(socket, m_busyReply, 50);
        ::close(socket);
    }
    m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return socket >= 0;
}
