// SPDX-License-Identifier: MIT
#include "server/storage/postgresbytequota.h"

#include <QByteArrayList>
#include <utility>

namespace {

using Value = PostgresStatement::Value;

// A few: one short statement per upload or submission.
constexpr int maxConnections = 4;

// How often an instance removes the rows of clients whose hour is empty.
constexpr qint64 cleanupSeconds = 600;

Value number(qint64 value)
{
    return {QByteArray::number(value), PostgresStatement::Type::Text};
}

// The numbers of a PostgreSQL array in its text form, "{1,2,3}".
QList<qint64> arrayNumbers(const QByteArray &text)
{
    QList<qint64> numbers;
    const QByteArray inner = text.mid(1, text.size() - 2);
    if (inner.isEmpty())
        return numbers;
    for (const QByteArray &part : inner.split(','))
        numbers.append(part.toLongLong());
    return numbers;
}

} // namespace

PostgresByteQuota::PostgresByteQuota(const QString &url, qint64 bytesPerHour, WarningSink warn,
                                     SubscriberRule subscribers)
    : ByteQuota(bytesPerHour, subscribers), m_connections(url, maxConnections),
      m_warn(std::move(warn))
{}

bool PostgresByteQuota::open(QString *error)
{
    if (!m_connections.connect(error))
        return false;
    const PostgresResult result = m_connections.run(
        {"BEGIN;"
         "SELECT pg_advisory_xact_lock(2026121601);"
         "CREATE TABLE IF NOT EXISTS client_quota ("
         " client text PRIMARY KEY, minutes bigint[] NOT NULL, bytes bigint[] NOT NULL,"
         " last bigint NOT NULL);"
         "COMMIT;",
         {}});
    if (!result.ok())
        *error = result.errorMessage();
    return result.ok();
}

ByteQuota::Decision PostgresByteQuota::takeFor(const QString &key, qint64 bytes,
                                               qint64 bytesPerHour, qint64 now)
{
    removeEmptyHours(now);
    // $1 the client's or subscriber's key, $2 bytes, $3 now, $4 bytes per hour, $5 this minute, $6
    // the oldest minute still in the hour. The WHERE reads the locked row as it is now, not as the
    // statement began, so concurrent takes of one client never overshoot.
    const PostgresResult result = m_connections.run(
        {"INSERT INTO client_quota AS q (client, minutes, bytes, last)"
         " SELECT $1, ARRAY[$5::bigint], ARRAY[$2::bigint], $3::bigint"
         " WHERE $2::bigint <= $4::bigint"
         " ON CONFLICT (client) DO UPDATE SET (minutes, bytes, last) ="
         " (SELECT coalesce(array_agg(m ORDER BY m), '{}'), coalesce(array_agg(b ORDER BY m), "
         "'{}'),"
         "  $3::bigint FROM (SELECT m, sum(b)::bigint AS b FROM"
         "   (SELECT m, b FROM unnest(q.minutes, q.bytes) AS t(m, b) WHERE m >= $6::bigint"
         "    UNION ALL SELECT $5::bigint, $2::bigint) AS kept GROUP BY m) AS merged)"
         " WHERE (SELECT coalesce(sum(b), 0) FROM unnest(q.minutes, q.bytes) AS t(m, b)"
         "  WHERE m >= $6::bigint) + $2::bigint <= $4::bigint"
         " RETURNING 1",
         {Value{key.toUtf8(), PostgresStatement::Type::Text}, number(bytes), number(now),
          number(bytesPerHour), number(quotaMinuteOf(now)), number(quotaMinuteOf(now) - 3600)},
         false,
         false});
    // A database that does not answer does not stop uploads: the quota is a bound on abuse,
    // and the write itself then fails or not.
    noteAnswer(result);
    if (!result.ok() || result.rows() == 1)
        return {true, 0};
    const PostgresResult row =
        m_connections.run({"SELECT minutes, bytes FROM client_quota WHERE client = $1",
                           {Value{key.toUtf8(), PostgresStatement::Type::Text}}});
    QList<QuotaMinute> minutes;
    if (row.rows() == 1) {
        const QList<qint64> starts = arrayNumbers(row.value(0, 0));
        const QList<qint64> counts = arrayNumbers(row.value(0, 1));
        for (qsizetype i = 0; i < starts.size() && i < counts.size(); ++i) {
            if (quotaLeavesAt(starts[i]) > now)
                minutes.append({starts[i], counts[i]});
        }
    }
    return {false, quotaRetryAfter(minutes, bytes, bytesPerHour, now)};
}

void PostgresByteQuota::giveBackFor(const QString &key, qint64 bytes, qint64 takenAt)
{
    m_connections.run({"UPDATE client_quota SET bytes[array_position(minutes, $2::bigint)] ="
                       " greatest(bytes[array_position(minutes, $2::bigint)] - $3::bigint, 0)"
                       " WHERE client = $1 AND array_position(minutes, $2::bigint) IS NOT NULL",
                       {Value{key.toUtf8(), PostgresStatement::Type::Text},
                        number(quotaMinuteOf(takenAt)), number(bytes)},
                       false,
                       false});
}

void PostgresByteQuota::removeEmptyHours(qint64 now)
{
    qint64 last = m_lastCleanup.load();
    if (now - last < cleanupSeconds || !m_lastCleanup.compare_exchange_strong(last, now))
        return;
    m_connections.run(
        {"DELETE FROM client_quota WHERE last < $1::bigint", {number(now - 3600 - 60)}});
}

void PostgresByteQuota::noteAnswer(const PostgresResult &result)
{
    if (!result.ok() && !m_lettingThrough.exchange(true)) {
        const QString reason = result.errorMessage().trimmed();
        m_warn(QStringLiteral("warning: the quota in the database cannot be counted%1; writes are "
                              "let through uncounted until it answers")
                   .arg(reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(reason)));
    } else if (result.ok() && m_lettingThrough.exchange(false)) {
        m_warn(QStringLiteral("the quota in the database answers again; writes are counted"));
    }
}
