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
    // Unused since the limit is counted per sender; kept so that a database shared with an
    // instance of an older release during an upgrade still works for it.
    "ALTER TABLE descriptions ADD COLUMN IF NOT EXISTS recent bigint[] NOT NULL DEFAULT '{}';"
    // Who sent each version; NULL for those kept before senders were recorded.
    "ALTER TABLE description_versions ADD COLUMN IF NOT EXISTS sender bytea;"
    "CREATE INDEX IF NOT EXISTS description_versions_by_sender"
    " ON description_versions (id, sender, version);"
    // The times of a sender's versions of an id of the last hour, kept in its row so that the
    // row's lock makes the hourly limit exact across instances. The sender is empty when not
    // known.
    "CREATE TABLE IF NOT EXISTS sender_recent ("
    " id text NOT NULL, sender bytea NOT NULL, recent bigint[] NOT NULL,"
    " PRIMARY KEY (id, sender));"
    // The one key of the senders' hashes, shared by every instance.
    "CREATE TABLE IF NOT EXISTS sender_key ("
    " one boolean PRIMARY KEY DEFAULT true CHECK (one), key bytea NOT NULL);"
    // The totals of what the database holds, counted once when the row is missing (no insert
    // runs meanwhile: the lock lets reads through) and from then on by a trigger inside each
    // insert's own transaction, so that reading them costs one row however much is kept. Versions
    // are never deleted, so inserts are all that change them.
    "CREATE TABLE IF NOT EXISTS store_totals ("
    " one boolean PRIMARY KEY DEFAULT true CHECK (one), pages bigint NOT NULL,"
    " page_bytes bigint NOT NULL, versions bigint NOT NULL, version_bytes bigint NOT NULL);"
    "LOCK TABLE description_versions IN SHARE MODE;"
    "INSERT INTO store_totals (pages, page_bytes, versions, version_bytes)"
    " SELECT count(DISTINCT id), coalesce(sum(bytes) FILTER (WHERE version = latest), 0),"
    "  count(*), coalesce(sum(bytes), 0) FROM"
    "  (SELECT id, version, max(version) OVER (PARTITION BY id) AS latest,"
    "   octet_length(mi) + octet_length(th) + octet_length(fn) + octet_length(sc) AS bytes"
    "   FROM description_versions WHERE NOT EXISTS (SELECT FROM store_totals)) AS v"
    " ON CONFLICT DO NOTHING;"
    // The totals' row is locked first, so inserts of the same id from several instances count
    // one after another, each seeing what the one before it committed. A new latest version
    // replaces its id's previous latest in the pages' bytes.
    "CREATE OR REPLACE FUNCTION opisgen_count_version() RETURNS trigger LANGUAGE plpgsql AS $$"
    " DECLARE"
    "  bytes bigint := octet_length(NEW.mi) + octet_length(NEW.th) + octet_length(NEW.fn)"
    "   + octet_length(NEW.sc);"
    "  replaced bigint;"
    "  newer boolean;"
    "  others boolean;"
    " BEGIN"
    "  PERFORM FROM store_totals FOR UPDATE;"
    "  SELECT EXISTS (SELECT FROM description_versions WHERE id = NEW.id AND version > NEW.version)"
    "   INTO newer;"
    "  SELECT EXISTS (SELECT FROM description_versions WHERE id = NEW.id"
    "   AND version <> NEW.version) INTO others;"
    "  SELECT octet_length(mi) + octet_length(th) + octet_length(fn) + octet_length(sc)"
    "   INTO replaced FROM description_versions WHERE id = NEW.id AND version < NEW.version"
    "   ORDER BY version DESC LIMIT 1;"
    "  UPDATE store_totals SET pages = pages + CASE WHEN others THEN 0 ELSE 1 END,"
    "   page_bytes = page_bytes + CASE WHEN newer THEN 0 ELSE bytes - coalesce(replaced, 0) END,"
    "   versions = versions + 1, version_bytes = version_bytes + bytes;"
    "  RETURN NULL;"
    " END $$;"
    "CREATE OR REPLACE TRIGGER description_versions_totals AFTER INSERT ON description_versions"
    " FOR EACH ROW EXECUTE FUNCTION opisgen_count_version();"
    "COMMIT;";

Value text(const QString &value)
{
    return {value.toUtf8(), Type::Text};
}

Value bytes(const QString &value)
{
    return {value.toUtf8(), Type::Bytes};
}

// Empty for an unknown sender, which statements store as NULL.
Value senderValue(const Sender &sender)
{
    return {sender.hash, Type::Bytes};
}

std::optional<int> optionalNumber(const PostgresResult &result, int column)
{
    const QByteArray text = result.value(0, column);
    if (text.isEmpty())
        return std::nullopt;
    return text.toInt();
}

// The (version, created, sender) rows of a binary result, in its order; the numbers come as
// text, under names of their own so that ordering by version stays numeric. Nothing when the
// statement failed.
std::optional<QList<DescriptionVersion>> versionRows(const PostgresResult &result)
{
    if (!result.ok())
        return std::nullopt;
    QList<DescriptionVersion> found;
    for (int row = 0; row < result.rows(); ++row)
        found.append({result.value(row, 0).toInt(),
                      result.value(row, 1).toLongLong(),
                      {result.value(row, 2)}});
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
    const PostgresResult created = m_connections.run({createTablesSql, {}, false, true});
    if (!created.ok()) {
        *error = created.errorMessage();
        return false;
    }
    // Of instances that start at once, the first one's key is kept (the others' inserts wait
    // for it and do nothing), and the read after it sees that one.
    const PostgresResult made =
        m_connections.run({"INSERT INTO sender_key (key) VALUES ($1) ON CONFLICT DO NOTHING",
                           {{newSenderKey(), Type::Bytes}}});
    const PostgresResult key =
        made.ok() ? m_connections.run({"SELECT key FROM sender_key", {}, true}) : PostgresResult();
    if (key.rows() != 1 || key.value(0, 0).isEmpty()) {
        *error = QStringLiteral("the database has no key for its senders: %1")
                     .arg(made.ok() ? key.errorMessage() : made.errorMessage());
        return false;
    }
    setSenderKey(key.value(0, 0));
    return true;
}

bool PostgresDescriptionStore::adoptSenderKey(const QByteArray &key, QString *error)
{
    if (key == senderKey())
        return true;
    // Hashes under this database's own key would no longer match their senders.
    const PostgresResult result =
        m_connections.run({"UPDATE sender_key SET key = $1 WHERE NOT EXISTS"
                           " (SELECT FROM description_versions WHERE sender IS NOT NULL)"
                           " RETURNING key",
                           {{key, Type::Bytes}},
                           true});
    if (result.rows() != 1) {
        *error = result.ok() ? QStringLiteral("the database already has versions whose senders "
                                              "are hashed under a key of its own")
                             : result.errorMessage();
        return false;
    }
    setSenderKey(key);
    return true;
}

VersionAddition PostgresDescriptionStore::add(const Description &description, const Sender &sender,
                                              const VersionLimit &limit)
{
    // The sender's row of the id is locked by the first upsert, so two instances adding for one
    // sender at once see each other's times in "recent" (a subquery on the table would see only
    // what was committed when the statement began); the id's row, locked next, gives distinct
    // numbers. All inserts are one statement, so one transaction, and every statement takes
    // the two locks in the same order. Without a limit no times are kept.
    const PostgresResult result = m_connections.run(
        {"WITH allowed AS ("
         " INSERT INTO sender_recent AS s (id, sender, recent)"
         " VALUES ($1, $9, CASE WHEN $7::integer = 0 THEN '{}' ELSE ARRAY[$6::bigint] END)"
         " ON CONFLICT (id, sender) DO UPDATE"
         "  SET recent = CASE WHEN $7::integer = 0 THEN '{}' ELSE ARRAY(SELECT t FROM"
         "   unnest(s.recent) AS t WHERE t > $6::bigint - $8::bigint) || $6::bigint END"
         " WHERE $7::integer = 0 OR cardinality(ARRAY(SELECT t FROM unnest(s.recent) AS t"
         "  WHERE t > $6::bigint - $8::bigint)) < $7::integer"
         " RETURNING 1),"
         "next AS ("
         " INSERT INTO descriptions AS d (id, latest) SELECT $1, 1 FROM allowed"
         " ON CONFLICT (id) DO UPDATE SET latest = d.latest + 1"
         " RETURNING latest)"
         "INSERT INTO description_versions (id, version, mi, th, fn, sc, created, sender)"
         " SELECT $1, latest, $2, $3, $4, $5, $6::bigint, nullif($9, ''::bytea) FROM next"
         " RETURNING version",
         {text(description.id), bytes(description.mi), bytes(description.th), bytes(description.fn),
          bytes(description.sc), text(QString::number(limit.now)),
          text(QString::number(limit.perHour)), text(QString::number(versionWindowSeconds)),
          senderValue(sender)},
         false,
         false});
    if (!result.ok())
        return {};
    if (result.rows() == 0)
        return {VersionAddition::Result::TooMany, 0, retryAfter(description.id, sender, limit)};
    return {VersionAddition::Result::Kept, result.value(0, 0).toInt(), 0};
}

qint64 PostgresDescriptionStore::retryAfter(const QString &id, const Sender &sender,
                                            const VersionLimit &limit)
{
    // The hour has room again once the sender's perHour-th latest time has left it.
    const PostgresResult result = m_connections.run(
        {"SELECT t FROM sender_recent, unnest(recent) AS t WHERE id = $1 AND sender = $3"
         " ORDER BY t DESC LIMIT 1 OFFSET $2::integer - 1",
         {text(id), text(QString::number(limit.perHour)), senderValue(sender)}});
    if (result.rows() != 1)
        return versionWindowSeconds;
    return qBound(qint64(1), result.value(0, 0).toLongLong() + versionWindowSeconds - limit.now,
                  versionWindowSeconds);
}

StoreRead<int> PostgresDescriptionStore::shownVersion(const QString &id, const Sender &viewer)
{
    // Each maximum is one step down the (id, sender, version) index, however many versions and
    // senders the id has.
    const PostgresResult result = m_connections.run(
        {"SELECT"
         " (SELECT max(version) FROM description_versions WHERE id = $1 AND sender = $2),"
         " (SELECT max(version) FROM description_versions WHERE id = $1 AND sender IS NULL),"
         " (SELECT max(version) FROM description_versions"
         "  WHERE id = $1 AND sender = first.sender),"
         " coalesce(first.sender = $2, false)"
         " FROM (SELECT sender FROM description_versions WHERE id = $1"
         "  ORDER BY version LIMIT 1) AS first",
         {text(id), senderValue(viewer)}});
    if (!result.ok())
        return StoreRead<int>::failure();
    // No row: the id has no first version.
    if (result.rows() != 1)
        return {};
    return {chooseShownVersion({optionalNumber(result, 0), optionalNumber(result, 1),
                                optionalNumber(result, 2), result.value(0, 3) == "t"})};
}

std::optional<QList<DescriptionVersion>> PostgresDescriptionStore::versions(const QString &id)
{
    return versionRows(m_connections.run(
        {"SELECT version::text AS number, created::text AS at, sender FROM description_versions"
         " WHERE id = $1 ORDER BY version",
         {text(id)},
         true}));
}

StoreRead<Description> PostgresDescriptionStore::get(const QString &id, int version)
{
    const PostgresResult result = m_connections.run(
        {"SELECT mi, th, fn, sc FROM description_versions WHERE id = $1 AND version = $2::integer",
         {text(id), text(QString::number(version))},
         true});
    if (!result.ok())
        return StoreRead<Description>::failure();
    if (result.rows() != 1)
        return {};
    const auto column = [&](int index) {
        return QString::fromUtf8(result.value(0, index));
    };
    return {Description{id, column(0), column(1), column(2), column(3)}};
}

std::optional<QList<DescriptionVersion>>
PostgresDescriptionStore::versionsBefore(const QString &id, int before, int count)
{
    return versionRows(m_connections.run(
        {"SELECT version::text AS number, created::text AS at, sender FROM description_versions"
         " WHERE id = $1 AND version < $2::integer"
         " ORDER BY version DESC LIMIT $3::integer",
         {text(id), text(QString::number(before)), text(QString::number(count))},
         true}));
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
    // One row, kept by the inserts themselves: no scan of the versions.
    const PostgresResult result = m_connections.run(
        {"SELECT pages, page_bytes, versions, version_bytes FROM store_totals", {}});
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
         " INSERT INTO description_versions (id, version, mi, th, fn, sc, created, sender)"
         " VALUES ($1, $2::integer, $3, $4, $5, $6, $7::bigint, nullif($8, ''::bytea))"
         " ON CONFLICT DO NOTHING)"
         "INSERT INTO descriptions AS d (id, latest) VALUES ($1, $2::integer)"
         " ON CONFLICT (id) DO UPDATE SET latest = greatest(d.latest, excluded.latest)",
         {text(description.id), text(QString::number(version.number)), bytes(description.mi),
          bytes(description.th), bytes(description.fn), bytes(description.sc),
          text(QString::number(version.created)), senderValue(version.sender)}});
    return result.ok();
}
