// SPDX-License-Identifier: MIT
#pragma once

#include "server/http/connectioncaps.h"
#include "server/http/httpexchange.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>

// Takes clients' connections from the listening socket on a thread of its own and hands those
// within the caps to the engine. Every waiting connection is taken at once, so that none stands
// in the listen queue in front of other clients': one over a cap is closed at once, one that comes
// when the process has no descriptor left is answered 503 through a spare one. A connection counts
// against the caps from its admission until the engine reports its socket closed (closed(), from
// the engine's threads); the caps are kept under their own lock.
class Acceptor
{
public:
    // Gives an admitted connection to the engine; false when the engine refused it (and closed
    // its socket).
    using HandOver = std::function<bool(int socket, const sockaddr *peer, socklen_t length)>;

    // `busyReply` answers a client that came when no descriptor was left.
    Acceptor(ConnectionCaps::OwnerOf connectionOwner, HttpReply busyReply);
    ~Acceptor();
    Acceptor(const Acceptor &) = delete;
    Acceptor &operator=(const Acceptor &) = delete;

    // Binds the listening socket; returns the port (a free one for 0), or -1 when that failed.
    int bind(const std::string &address, std::uint16_t port);
    bool bound() const { return m_listening >= 0; }

    // Starts taking connections; false, with the reason logged, when it cannot. `failed` is
    // called on the acceptor's thread if waiting for connections fails for good.
    bool start(HandOver handOver, std::function<void()> failed);

    // Stops taking connections and closes the listening socket: clients connecting from now on
    // are refused by the system.
    void stop();

    // Admits a connection already accepted (or handed in) and gives it to the engine.
    bool admit(int socket, const sockaddr *peer, socklen_t length);

    // The engine closed the socket of a connection admitted from `address`.
    void closed(const std::string &address);

    // Connections closed at once because they were over a cap, or came when the process had no
    // descriptor left (those are answered 503 first).
    std::uint64_t refused() const { return m_refused; }

private:
    void run();
    void acceptWaiting();
    bool refuseWithoutDescriptors();

    // Set before the thread starts (the reply at construction) and only read from then on, by
    // the acceptor's thread and by admit() on the thread that hands a connection in.
    HttpReply m_busyReply;
    HandOver m_handOver;
    std::function<void()> m_failed;
    // The acceptor's thread's, set up before it starts and closed after it ends: the listening
    // socket, what wakes the thread to stop, and a descriptor kept spare to answer when none is
    // left.
    int m_listening = -1;
    int m_wake = -1;
    int m_spare = -1;
    std::thread m_thread;
    // The caps are changed by admit() (the acceptor's thread, or the one handing a connection
    // in) and by closed() (the engine's threads), always under m_capsMutex.
    std::mutex m_capsMutex;
    ConnectionCaps m_caps;
    // Counted by any of those threads, read by the metrics' scrape.
    std::atomic<std::uint64_t> m_refused = 0;
};

// The address of a peer, numeric (e.g. "127.0.0.1"), or "" when it has none.
std::string numericAddress(const sockaddr *address);
