// SPDX-License-Identifier: MIT
#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>
#include <deque>
#include <mutex>

// The bytes each client may store in a rolling hour, images and descriptions together. Bytes
// are counted per minute, so they leave the hour one to two minutes after an hour has passed,
// never before; a client's memory is at most 61 counts and is dropped once its hour is empty.
// Safe to share between threads. Times are seconds on any steady clock.
class ByteQuota
{
public:
    // bytesPerHour 0: no limit.
    explicit ByteQuota(qint64 bytesPerHour);

    // Whether the client's hour has room for the bytes; when it has, they are counted.
    struct Decision
    {
        bool taken = false;
        qint64 retryAfter = 0; // not taken: seconds until the hour has room for them
    };
    Decision take(const QString &client, qint64 bytes, qint64 now);

    // Uncounts bytes taken at the given time that were not stored after all.
    void giveBack(const QString &client, qint64 bytes, qint64 takenAt);

    // Clients with bytes in their hour.
    qsizetype clients();

private:
    struct Minute
    {
        qint64 start = 0;
        qint64 bytes = 0;
    };
    struct Usage
    {
        std::deque<Minute> minutes;
        qint64 total = 0;
    };

    static void expire(Usage &usage, qint64 now);
    void sweep(qint64 now);

    qint64 m_bytesPerHour;
    QHash<QString, Usage> m_usage;
    qint64 m_lastSweep = 0;
    std::mutex m_mutex;
};
