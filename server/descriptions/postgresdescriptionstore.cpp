// SPDX-License-Identifier: MIT
#include "server/descriptions/postgresdescriptionstore.h"

#include <thread>

namespace {

using Value = PostgresStatement::Value;
using Type = PostgresStatement::Type;

// One connection per pool thread of the service is plenty; two instances stay far below the
// 100 connections of a default PostgreSQL server.
constexpr int maxConnections = 16;

// Taken while creating the tables, so instances that start together do not race to create them.
const char *const createTablesSql =
    "BEGIN;"
    "SELECT pg_advisory_xact_lock(2026121501);"
    "CREATE TABLE IF NOT EXISTS descriptions ("
    " id text PRIMARY KEY, latest integer NOT NULL);"
    "CREATE TABLE IF NOT EXISTS description_versions ("
    " id text NOT NULL, version integer NOT NULL,"
    " mi bytea NOT NULL, th bytea NOT NULL, fn bytea NOT NULL, sc bytea NOT NULL,"
    " created bigint NOT NULL,"
    " PRIMARY KEY (id, version));"
    // The times of the id's versions of the last hour, kept in its row so that the row's lock
    // makes the hourly limit exact across instances.
    "ALTER TABLE descriptions ADD COLUMN IF NOT EXISTS recent bigint[] NOT NULL DEFAULT '{}';"
    "COMMIT;";

Value text(const QString &value)
{
    return {value.toUtf8(), Type::Text};
}

Value bytes(const QString &value)
{
    return {value.toUtf8(), Type::Bytes};
}

// The (version, created) rows of a result, in its order.
QList<DescriptionVersion> versionRows(const PostgresResult &result)
{
    QList<DescriptionVersion> found;
    for (int row = 0; row < result.rows(); ++row)
        found.append({result.value(row, 0).toInt(), result.value(row, 1).toLongLong()});
    return found;
}

} // namespace

PostgresDescriptionStore::PostgresDescriptionStore(const QString &url)
    : m_connections(url, maxConnections)
{}

bool PostgresDescriptionStore::open(std::chrono::milliseconds wait, QString *error,
                                    const Report &report)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point giveUp = Clock::now() + wait;
    std::chrono::milliseconds pause(250);
    while (!m_connections.connect(error)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
        if (left <= std::chrono::milliseconds::zero())
            return false;
        if (report)
            report(QStringLiteral("the database does not answer yet (%1); trying again for up "
                                  "to %2 s")
                       .arg(*error)
                       .arg((left.count() + 999) / 1000));
        std::this_thread::sleep_for(std::min(pause, left));
        pause = std::min(pause * 2, std::chrono::milliseconds(4000));
    }
    return createTables(error);
}

bool PostgresDescriptionStore::createTables(QString *error)
{
    const PostgresResult result = m_connections.run({createTablesSql, {}, false, true});
    if (!result.ok())
        *error = result.errorMessage();
    return result.ok();
}

VersionAddition PostgresDescriptionStore::add(const Description &description,
                                              const VersionLimit &limit)
{
    // The row of the id is locked by the upsert, so two instances adding to one id at once get
    // distinct numbers and see each other's times in "recent" (a subquery on the table would
    // see only what was committed when the statement began); both inserts are one statement,
    // so one transaction. Without a limit no times are kept.
    const PostgresResult result = m_connections.run(
        {"WITH next AS ("
         " INSERT INTO descriptions AS d (id, latest, recent)"
         " VALUES ($1, 1, CASE WHEN $7::integer = 0 THEN '{}' ELSE ARRAY[$6::bigint] END)"
         " ON CONFLICT (id) DO UPDATE SET latest = d.latest + 1,"
         "  recent = CASE WHEN $7::integer = 0 THEN '{}' ELSE ARRAY(SELECT t FROM"
         "   unnest(d.recent) AS t WHERE t > $6::bigint - $8::bigint) || $6::bigint END"
         " WHERE $7::integer = 0 OR cardinality(ARRAY(SELECT t FROM unnest(d.recent) AS t"
         "  WHERE t > $6::bigint - $8::bigint)) < $7::integer"
         " RETURNING latest)"
         "INSERT INTO description_versions (id, version, mi, th, fn, sc, created)"
         " SELECT $1, latest, $2, $3, $4, $5, $6::bigint FROM next"
         " RETURNING version",
         {text(description.id), bytes(description.mi), bytes(description.th), bytes(description.fn),
          bytes(description.sc), text(QString::number(limit.now)),
          text(QString::number(limit.perHour)), text(QString::number(versionWindowSeconds))},
         false,
         false});
    if (!result.ok())
        return {};
    if (result.rows() == 0)
        return {VersionAddition::Result::TooMany, 0, retryAfter(description.id, limit)};
    return {VersionAddition::Result::Kept, result.value(0, 0).toInt(), 0};
}

qint64 PostgresDescriptionStore::retryAfter(const QString &id, const VersionLimit &limit)
{
    // The hour has room again once the perHour-th latest time has left it.
    const PostgresResult result =
        m_connections.run({"SELECT t FROM descriptions, unnest(recent) AS t WHERE id = $1"
                           " ORDER BY t DESC LIMIT 1 OFFSET $2::integer - 1",
                           {text(id), text(QString::number(limit.perHour))}});
    if (result.rows() != 1)
        return versionWindowSeconds;
    return qBound(qint64(1), result.value(0, 0).toLongLong() + versionWindowSeconds - limit.now,
                  versionWindowSeconds);
}

QList<DescriptionVersion> PostgresDescriptionStore::versions(const QString &id)
{
    return versionRows(m_connections.run(
        {"SELECT version, created FROM description_versions WHERE id = $1 ORDER BY version",
         {text(id)}}));
}

std::optional<Description> PostgresDescriptionStore::get(const QString &id, int version)
{
    const PostgresResult result = m_connections.run(
        {"SELECT mi, th, fn, sc FROM description_versions WHERE id = $1 AND version = $2::integer",
         {text(id), text(QString::number(version))},
         true});
    if (result.rows() != 1)
        return std::nullopt;
    const auto column = [&](int index) {
        return QString::fromUtf8(result.value(0, index));
    };
    return Description{id, column(0), column(1), column(2), column(3)};
}

QList<DescriptionVersion> PostgresDescriptionStore::versionsBefore(const QString &id, int before,
                                                                   int count)
{
    return versionRows(m_connections.run(
        {"SELECT version, created FROM description_versions"
         " WHERE id = $1 AND version < $2::integer"
         " ORDER BY version DESC LIMIT $3::integer",
         {text(id), text(QString::number(before)), text(QString::number(count))}}));
}

std::optional<QList<VersionLinks>> PostgresDescriptionStore::linksAfter(const QString &id,
                                                                        int version, int count)
{
    // Binary results, for th and sc as stored; the number comes as text, like the id.
    const PostgresResult result = m_connections.run(
        {"SELECT id, version::text, th, sc FROM description_versions"
         " WHERE (id, version) > ($1, $2::integer) ORDER BY id, version LIMIT $3::integer",
         {text(id), text(QString::number(version)), text(QString::number(count))},
         true});
    if (!result.ok())
        return std::nullopt;
    QList<VersionLinks> found;
    for (int row = 0; row < result.rows(); ++row)
        found.append({QString::fromUtf8(result.value(row, 0)), result.value(row, 1).toInt(),
                      QString::fromUtf8(result.value(row, 2)),
                      QString::fromUtf8(result.value(row, 3))});
    return found;
}

std::optional<StoreUsage> PostgresDescriptionStore::usage()
{
    const PostgresResult result = m_connections.run(
        {"SELECT count(DISTINCT id), coalesce(sum(bytes) FILTER (WHERE version = latest), 0),"
         " count(*), coalesce(sum(bytes), 0) FROM"
         " (SELECT id, version, max(version) OVER (PARTITION BY id) AS latest,"
         "  octet_length(mi) + octet_length(th) + octet_length(fn) + octet_length(sc) AS bytes"
         "  FROM description_versions) AS v",
         {}});
    if (result.rows() != 1)
        return std::nullopt;
    return StoreUsage{result.value(0, 0).toLongLong(), result.value(0, 1).toLongLong(),
                      result.value(0, 2).toLongLong(), result.value(0, 3).toLongLong()};
}

bool PostgresDescriptionStore::import(const Description &description,
                                      const DescriptionVersion &version)
{
    const PostgresResult result = m_connections.run(
        {"WITH kept AS ("
         " INSERT INTO description_versions (id, version, mi, th, fn, sc, created)"
         " VALUES ($1, $2::integer, $3, $4, $5, $6, $7::bigint) ON CONFLICT DO NOTHING)"
         "INSERT INTO descriptions AS d (id, latest) VALUES ($1, $2::integer)"
         " ON CONFLICT (id) DO UPDATE SET latest = greatest(d.latest, excluded.latest)",
         {text(description.id), text(QString::number(version.number)), bytes(description.mi),
          bytes(description.th), bytes(description.fn), bytes(description.sc),
          text(QString::number(version.created))}});
    return result.ok();
}
