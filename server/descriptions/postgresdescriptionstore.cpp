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
    "COMMIT;";

Value text(const QString &value)
{
    return {value.toUtf8(), Type::Text};
}

Value bytes(const QString &value)
{
    return {value.toUtf8(), Type::Bytes};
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

std::optional<int> PostgresDescriptionStore::add(const Description &description)
{
    // The row of the id is locked by the upsert, so two instances adding to one id at once
    // get distinct numbers; both inserts are one statement, so one transaction.
    const PostgresResult result = m_connections.run(
        {"WITH next AS ("
         " INSERT INTO descriptions AS d (id, latest) VALUES ($1, 1)"
         " ON CONFLICT (id) DO UPDATE SET latest = d.latest + 1 RETURNING latest)"
         "INSERT INTO description_versions (id, version, mi, th, fn, sc, created)"
         " SELECT $1, latest, $2, $3, $4, $5, floor(extract(epoch FROM now()))::bigint"
         " FROM next"
         " RETURNING version",
         {text(description.id), bytes(description.mi), bytes(description.th), bytes(description.fn),
          bytes(description.sc)},
         false,
         false});
    if (result.rows() != 1)
        return std::nullopt;
    return result.value(0, 0).toInt();
}

QList<DescriptionVersion> PostgresDescriptionStore::versions(const QString &id)
{
    const PostgresResult result = m_connections.run(
        {"SELECT version, created FROM description_versions WHERE id = $1 ORDER BY version",
         {text(id)}});
    QList<DescriptionVersion> found;
    for (int row = 0; row < result.rows(); ++row)
        found.append({result.value(row, 0).toInt(), result.value(row, 1).toLongLong()});
    return found;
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
