// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>

// The times by which connections must make progress that the engine does not know of (a head
// within its time, a body at its pace, a dropped body within the linger time), each a socket to
// shut down once it is late. Any thread may set or clear one; its own lock, held briefly, so that
// the engine's callbacks never wait for a scan.
class Deadlines
{
public:
    using Clock = std::chrono::steady_clock;
    // Whatever names a connection for as long as it is open (the engine's connection).
    using Key = const void *;

    void set(Key connection, int socket, Clock::time_point deadline);
    void clear(Key connection);

    // Shuts down the sockets whose time has passed and takes them off the list; the engine then
    // closes their connections. Done under the lock: a connection's entry is cleared before the
    // engine closes its socket, so a number shut down here is never one already reused.
    void shutDownLate(Clock::time_point now);

private:
    struct Entry
    {
        int socket = -1;
        Clock::time_point deadline;
    };

    std::mutex m_mutex;
    std::map<Key, Entry> m_byConnection;
    // The same entries in the order they fall due, so that only the late ones are looked at.
    std::set<std::pair<Clock::time_point, Key>> m_byTime;
};
