// SPDX-License-Identifier: MIT
#include "server/storage/bytequota.h"

namespace {

// Keeps a rolling hour of byte counts per key, in buckets of one minute. ByteQuota decides which
// keys a request touches: take() charges the client first, then the subscriber, and undoes the
// first when the second refuses. MemoryByteQuota does the counting under one mutex, dropping old
// minutes before it compares the total with the limit. A refusal is turned into a waiting time by
// replaying the departure of the oldest minutes.
constexpr qint64 hour = 3600;
constexpr qint64 minute = 60;

} // namespace

qint64 quotaMinuteOf(qint64 time)
{
    // The second modulo keeps the remainder positive for times before the epoch: 125 gives 120,
    // and -10 gives -60 rather than 0.
    return time - (time % minute + minute) % minute;
}

qint64 quotaLeavesAt(qint64 minuteStart)
{
    return minuteStart + minute + hour;
}

qint64 quotaRetryAfter(const QList<QuotaMinute> &minutes, qint64 bytes, qint64 bytesPerHour,
                       qint64 now)
{
    qint64 left = 0;
    for (const QuotaMinute &counted : minutes)
        left += counted.bytes;
    // With a limit of 100, minutes {0, 60} and {60, 30} and 40 new bytes at 100, dropping the
    // first minute leaves 30, so the wait is 3660 - 100 = 3560 seconds.
    for (const QuotaMinute &counted : minutes) {
        left -= counted.bytes;
        if (left + bytes <= bytesPerHour)
            return qMax(qint64(1), quotaLeavesAt(counted.start) - now);
    }
    return hour;
}

ByteQuota::ByteQuota(qint64 bytesPerHour, SubscriberRule subscribers)
    : m_bytesPerHour(bytesPerHour), m_subscribers(subscribers)
{}

ByteQuota::Decision ByteQuota::take(const QString &client, qint64 bytes, qint64 now)
{
    if (m_bytesPerHour <= 0)
        return {true, 0};
    const Decision own = takeFor(client, bytes, m_bytesPerHour, now);
    const QString subscriber = subscriberOf(client, m_subscribers);
    if (!own.taken || subscriber.isEmpty())
        return own;
    const Decision shared = takeFor(subscriber, bytes, m_bytesPerHour * m_subscribers.factor, now);
    if (!shared.taken)
        giveBackFor(client, bytes, now);
    return shared;
}

void ByteQuota::giveBack(const QString &client, qint64 bytes, qint64 takenAt)
{
    if (m_bytesPerHour <= 0)
        return;
    giveBackFor(client, bytes, takenAt);
    const QString subscriber = subscriberOf(client, m_subscribers);
    if (!subscriber.isEmpty())
        giveBackFor(subscriber, bytes, takenAt);
}

MemoryByteQuota::MemoryByteQuota(qint64 bytesPerHour, SubscriberRule subscribers)
    : ByteQuota(bytesPerHour, subscribers)
{}

void MemoryByteQuota::expire(Usage &usage, qint64 now)
{
    while (!usage.minutes.empty() && quotaLeavesAt(usage.minutes.front().start) <= now) {
        usage.total -= usage.minutes.front().bytes;
        usage.minutes.pop_front();
    }
}

void MemoryByteQuota::sweep(qint64 now)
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

ByteQuota::Decision MemoryByteQuota::takeFor(const QString &key, qint64 bytes, qint64 bytesPerHour,
                                             qint64 now)
{
    const std::lock_guard lock(m_mutex);
    // Sweeping comes before the lookup, as erasing from the hash may move the entry a reference
    // points to.
    sweep(now);
    Usage &usage = m_usage[key];
    expire(usage, now);
    if (usage.total + bytes <= bytesPerHour) {
        const qint64 start = quotaMinuteOf(now);
        if (usage.minutes.empty() || usage.minutes.back().start != start)
            usage.minutes.push_back({start, 0});
        usage.minutes.back().bytes += bytes;
        usage.total += bytes;
        return {true, 0};
    }
    // Copied before the entry is removed, since usage refers into the hash and is gone after that.
    const QList<QuotaMinute> minutes(usage.minutes.begin(), usage.minutes.end());
    if (usage.minutes.empty())
        m_usage.remove(key);
    return {false, quotaRetryAfter(minutes, bytes, bytesPerHour, now)};
}

void MemoryByteQuota::giveBackFor(const QString &key, qint64 bytes, qint64 takenAt)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_usage.find(key);
    if (found == m_usage.end())
        return;
    const qint64 start = quotaMinuteOf(takenAt);
    for (QuotaMinute &counted : found->minutes) {
        if (counted.start == start) {
            // Capped so that a count does not fall below zero; the total drops by the same amount
            // to stay the sum of the minutes.
            const qint64 returned = qMin(bytes, counted.bytes);
            counted.bytes -= returned;
            found->total -= returned;
            return;
        }
    }
}
