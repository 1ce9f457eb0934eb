// SPDX-License-Identifier: MIT
#include "server/storage/bytequota.h"

namespace {

constexpr qint64 hour = 3600;
constexpr qint64 minute = 60;

qint64 minuteOf(qint64 time)
{
    return time - (time % minute + minute) % minute;
}

// A minute's bytes stay counted until an hour after its end.
qint64 leavesAt(qint64 minuteStart)
{
    return minuteStart + minute + hour;
}

} // namespace

ByteQuota::ByteQuota(qint64 bytesPerHour) : m_bytesPerHour(bytesPerHour) {}

void ByteQuota::expire(Usage &usage, qint64 now)
{
    while (!usage.minutes.empty() && leavesAt(usage.minutes.front().start) <= now) {
        usage.total -= usage.minutes.front().bytes;
        usage.minutes.pop_front();
    }
}

void ByteQuota::sweep(qint64 now)
{
    // Clients that stopped sending would otherwise stay for ever.
    if (now - m_lastSweep < minute)
        return;
    m_lastSweep = now;
    for (auto it = m_usage.begin(); it != m_usage.end();) {
        expire(it.value(), now);
        it = it->minutes.empty() ? m_usage.erase(it) : std::next(it);
    }
}

ByteQuota::Decision ByteQuota::take(const QString &client, qint64 bytes, qint64 now)
{
    if (m_bytesPerHour <= 0)
        return {true, 0};
    const std::lock_guard lock(m_mutex);
    sweep(now);
    Usage &usage = m_usage[client];
    expire(usage, now);
    if (usage.total + bytes <= m_bytesPerHour) {
        const qint64 start = minuteOf(now);
        if (usage.minutes.empty() || usage.minutes.back().start != start)
            usage.minutes.push_back({start, 0});
        usage.minutes.back().bytes += bytes;
        usage.total += bytes;
        return {true, 0};
    }
    // The first moment enough minutes have left the hour; never, for more than a whole hour
    // holds, which is then said as an hour.
    qint64 left = usage.total;
    for (const Minute &counted : usage.minutes) {
        left -= counted.bytes;
        if (left + bytes <= m_bytesPerHour)
            return {false, leavesAt(counted.start) - now};
    }
    if (usage.minutes.empty())
        m_usage.remove(client);
    return {false, hour};
}

void ByteQuota::giveBack(const QString &client, qint64 bytes, qint64 takenAt)
{
    if (m_bytesPerHour <= 0)
        return;
    const std::lock_guard lock(m_mutex);
    const auto found = m_usage.find(client);
    if (found == m_usage.end())
        return;
    const qint64 start = minuteOf(takenAt);
    for (Minute &counted : found->minutes) {
        if (counted.start == start) {
            const qint64 returned = qMin(bytes, counted.bytes);
            counted.bytes -= returned;
            found->total -= returned;
            return;
        }
    }
}

qsizetype ByteQuota::clients()
{
    const std::lock_guard lock(m_mutex);
    return m_usage.size();
}
