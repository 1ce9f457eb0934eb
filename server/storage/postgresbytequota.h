// SPDX-License-Identifier: MIT
#pragma once

#include "server/postgres/postgresconnections.h"
#include "server/storage/bytequota.h"
#include "server/storage/freespace.h"

#include <QString>
#include <atomic>

// The quota kept in the PostgreSQL database of the descriptions, so that every instance given
// the same URL counts each client's bytes together. A client's (or subscriber's) minutes of the
// last hour are kept in its row, whose lock makes the count exact however many instances take at
// once; rows of clients whose hour is empty are removed as instances go. While the database does
// not answer, writes are let through uncounted: the operator is warned when that starts and when it
// ends.
class PostgresByteQuota : public ByteQuota
{
public:
    // bytesPerHour 0: no limit, and the database is never asked.
    PostgresByteQuota(const QString &url, qint64 bytesPerHour, WarningSink warn,
                      SubscriberRule subscribers = {});

    // Connects and creates the table when missing; false and why otherwise.
    bool open(QString *error);

protected:
    Decision takeFor(const QString &key, qint64 bytes, qint64 bytesPerHour, qint64 now) override;
    void giveBackFor(const QString &key, qint64 bytes, qint64 takenAt) override;

private:
    void removeEmptyHours(qint64 now);
    void noteAnswer(const PostgresResult &result);

    PostgresConnections m_connections;
    WarningSink m_warn;
    std::atomic<qint64> m_lastCleanup = 0;
    std::atomic<bool> m_lettingThrough = false;
};
