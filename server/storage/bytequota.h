// SPDX-License-Identifier: MIT
#pragma once

#include "server/clients/subscriber.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <deque>
#include <mutex>

// The bytes each client may store in a rolling hour, images and descriptions together, and
// those of the subscriber an IPv6 client's network belongs to, which gets a number of clients'
// hours: a ceiling over its networks together, each still held to its own. Bytes are counted per
// minute, so they leave the hour one to two minutes after an hour has passed, never before.
// Implementations are safe to share between threads. Times are seconds since the epoch.
class ByteQuota
{
public:
    // Whether the client's hour has room for the bytes; when it has, they are counted.
    struct Decision
    {
        bool taken = false;
        qint64 retryAfter = 0; // not taken: seconds until the hour has room for them
    };

    virtual ~ByteQuota() = default;
    ByteQuota(const ByteQuota &) = delete;
    ByteQuota &operator=(const ByteQuota &) = delete;

    // Takes the bytes from the client's hour and its subscriber's, or from neither.
    Decision take(const QString &client, qint64 bytes, qint64 now);

    // Uncounts bytes taken at the given time that were not stored after all.
    void giveBack(const QString &client, qint64 bytes, qint64 takenAt);

protected:
    // bytesPerHour 0: no limit, and nothing is counted.
    ByteQuota(qint64 bytesPerHour, SubscriberRule subscribers);

    // The same for one key (a client's or a subscriber's), whose hour holds `bytesPerHour`.
    virtual Decision takeFor(const QString &key, qint64 bytes, qint64 bytesPerHour, qint64 now) = 0;
    virtual void giveBackFor(const QString &key, qint64 bytes, qint64 takenAt) = 0;

private:
    qint64 m_bytesPerHour;
    SubscriberRule m_subscribers;
};

// The bytes of one minute of a client's hour.
struct QuotaMinute
{
    qint64 start = 0;
    qint64 bytes = 0;
};

// The start of the minute a time falls in, and when a minute's bytes leave the hour: an hour
// after the minute's end.
qint64 quotaMinuteOf(qint64 time);
qint64 quotaLeavesAt(qint64 minuteStart);

// The seconds until an hour of these minutes (oldest first, all still in it) has room for the
// bytes; an hour for more than a whole hour holds.
qint64 quotaRetryAfter(const QList<QuotaMinute> &minutes, qint64 bytes, qint64 bytesPerHour,
                       qint64 now);

// The quota kept in this process's memory: each instance has its own. A client's memory is at
// most 61 counts and is dropped once its hour is empty.
class MemoryByteQuota : public ByteQuota
{
public:
    // bytesPerHour 0: no limit.
    explicit MemoryByteQuota(qint64 bytesPerHour, SubscriberRule subscribers = {});

protected:
    Decision takeFor(const QString &key, qint64 bytes, qint64 bytesPerHour, qint64 now) override;
    void giveBackFor(const QString &key, qint64 bytes, qint64 takenAt) override;

private:
    struct Usage
    {
        std::deque<QuotaMinute> minutes;
        qint64 total = 0;
    };

    static void expire(Usage &usage, qint64 now);
    void sweep(qint64 now);

    QHash<QString, Usage> m_usage;
    qint64 m_lastSweep = 0;
    std::mutex m_mutex;
};
