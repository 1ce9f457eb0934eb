// SPDX-License-Identifier: MIT
#include "server/http/deadlines.h"

#include <sys/socket.h>

// Keeps each connection's deadline in two indexes under one lock: by connection, to replace or
// clear it, and by time, to find the late ones. Every method changes both together.
void Deadlines::set(Key connection, int socket, Clock::time_point deadline)
{
    std::lock_guard lock(m_mutex);
    auto [entry, added] = m_byConnection.try_emplace(connection, Entry{socket, deadline});
    if (!added) {
        // The old time is half of the set's key, so this must happen before the entry is
        // overwritten.
        m_byTime.erase({entry->second.deadline, connection});
        entry->second = {socket, deadline};
    }
    m_byTime.emplace(deadline, connection);
}

void Deadlines::clear(Key connection)
{
    std::lock_guard lock(m_mutex);
    const auto entry = m_byConnection.find(connection);
    if (entry == m_byConnection.end())
        return;
    m_byTime.erase({entry->second.deadline, connection});
    m_byConnection.erase(entry);
}

void Deadlines::shutDownLate(Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    while (!m_byTime.empty() && m_byTime.begin()->first <= now) {
        const Key connection = m_byTime.begin()->second;
        m_byTime.erase(m_byTime.begin());
        // Found without a check, because the indexes hold the same connections.
        const auto entry = m_byConnection.find(connection);
        ::shutdown(entry->second.socket, SHUT_RDWR);
        m_byConnection.erase(entry);
    }
}
