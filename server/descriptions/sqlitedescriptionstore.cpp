// SPDX-License-Identifier: MIT
#include "server/descriptions/sqlitedescriptionstore.h"

#include <QByteArray>
#include <sqlite3.h>

namespace {

// The layout this code writes, kept in the file's user_version: 0 is a new file or one with the
// single "descriptions" table of the releases that replaced a page on each submission.
constexpr int schemaVersion = 1;

// A prepared statement released with its scope.
class Statement
{
public:
    Statement(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool ok() const { return m_stmt != nullptr; }
    void bind(int index, const QString &value)
    {
        const QByteArray utf8 = value.toUtf8();
        sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, qint64 value) { sqlite3_bind_int64(m_stmt, index, value); }
    int step() { return sqlite3_step(m_stmt); }
    QString text(int index) const
    {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, index));
        return QString::fromUtf8(text, sqlite3_column_bytes(m_stmt, index));
    }
    qint64 integer(int index) const { return sqlite3_column_int64(m_stmt, index); }

private:
    sqlite3_stmt *m_stmt = nullptr;
};

bool execute(sqlite3 *db, const char *sql, QString *error)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    *error = QString::fromUtf8(message);
    sqlite3_free(message);
    return false;
}

std::optional<qint64> singleInteger(sqlite3 *db, const char *sql)
{
    Statement statement(db, sql);
    if (!statement.ok() || statement.step() != SQLITE_ROW)
        return std::nullopt;
    return statement.integer(0);
}

// The (version, created) rows of a bound statement, in its order.
QList<DescriptionVersion> versionRows(Statement &statement)
{
    QList<DescriptionVersion> found;
    while (statement.step() == SQLITE_ROW)
        found.append({int(statement.integer(0)), statement.integer(1)});
    return found;
}

} // namespace

SqliteDescriptionStore::~SqliteDescriptionStore()
{
    sqlite3_close(m_db);
}

bool SqliteDescriptionStore::open(const QString &path, QString *error)
{
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.toUtf8().constData(), &m_db, flags, nullptr) != SQLITE_OK) {
        *error = QString::fromUtf8(sqlite3_errmsg(m_db));
        sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(m_db, 5000);
    // WAL keeps committed rows through a killed process; FULL sync keeps them through a crash.
    return execute(m_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error) &&
           upgrade(error);
}

bool SqliteDescriptionStore::upgrade(QString *error)
{
    const std::optional<qint64> found = singleInteger(m_db, "PRAGMA user_version");
    if (!found) {
        *error = QString::fromUtf8(sqlite3_errmsg(m_db));
        return false;
    }
    if (*found == schemaVersion)
        return true;
    if (*found > schemaVersion) {
        *error = QStringLiteral("the file was written by a newer opisgen-server (layout %1)")
                     .arg(*found);
        return false;
    }
    // One transaction: a crash halfway leaves the old table as it was, to be upgraded next time.
    if (!execute(m_db,
                 "BEGIN IMMEDIATE;"
                 "CREATE TABLE description_versions ("
                 " id TEXT NOT NULL, version INTEGER NOT NULL,"
                 " mi TEXT NOT NULL, th TEXT NOT NULL, fn TEXT NOT NULL, sc TEXT NOT NULL,"
                 " created INTEGER NOT NULL,"
                 " PRIMARY KEY (id, version));",
                 error)) {
        QString ignored;
        execute(m_db, "ROLLBACK", &ignored);
        return false;
    }
    const bool hasOldTable = singleInteger(m_db, "SELECT count(*) FROM sqlite_master"
                                                 " WHERE type = 'table' AND name = 'descriptions'")
                                 .value_or(0) > 0;
    const bool moved =
        !hasOldTable || execute(m_db,
                                "INSERT INTO description_versions"
                                " (id, version, mi, th, fn, sc, created)"
                                " SELECT id, 1, mi, th, fn, sc, updated FROM descriptions;"
                                "DROP TABLE descriptions;",
                                error);
    if (!moved || !execute(m_db, "PRAGMA user_version = 1; COMMIT;", error)) {
        QString ignored;
        execute(m_db, "ROLLBACK", &ignored);
        return false;
    }
    return true;
}

VersionAddition SqliteDescriptionStore::add(const Description &description,
                                            const VersionLimit &limit)
{
    const std::lock_guard lock(m_mutex);
    // The next number is taken inside the insert itself, so two submissions of one id at once
    // still get distinct versions. Versions are numbered in the order they were kept, so the
    // hour's count reads at most perHour rows, the id's latest, however many it has.
    Statement statement(m_db, "INSERT INTO description_versions"
                              " (id, version, mi, th, fn, sc, created)"
                              " SELECT ?1, next, ?2, ?3, ?4, ?5, ?6 FROM"
                              " (SELECT coalesce(max(version), 0) + 1 AS next"
                              "  FROM description_versions WHERE id = ?1)"
                              " WHERE ?7 = 0 OR (SELECT count(*) FROM"
                              "  (SELECT created FROM description_versions WHERE id = ?1"
                              "   ORDER BY version DESC LIMIT ?7)"
                              "  WHERE created > ?6 - ?8) < ?7"
                              " RETURNING version");
    if (!statement.ok())
        return {};
    statement.bind(1, description.id);
    statement.bind(2, description.mi);
    statement.bind(3, description.th);
    statement.bind(4, description.fn);
    statement.bind(5, description.sc);
    statement.bind(6, limit.now);
    statement.bind(7, qint64(limit.perHour));
    statement.bind(8, versionWindowSeconds);
    const int stepped = statement.step();
    if (stepped == SQLITE_DONE)
        return {VersionAddition::Result::TooMany, 0, retryAfter(description.id, limit)};
    if (stepped != SQLITE_ROW)
        return {};
    const int version = int(statement.integer(0));
    if (statement.step() != SQLITE_DONE)
        return {};
    return {VersionAddition::Result::Kept, version, 0};
}

qint64 SqliteDescriptionStore::retryAfter(const QString &id, const VersionLimit &limit)
{
    // The hour has room again once the perHour-th latest version has left it.
    Statement statement(m_db, "SELECT created FROM description_versions WHERE id = ?1"
                              " ORDER BY version DESC LIMIT 1 OFFSET ?2 - 1");
    if (!statement.ok())
        return versionWindowSeconds;
    statement.bind(1, id);
    statement.bind(2, qint64(limit.perHour));
    if (statement.step() != SQLITE_ROW)
        return versionWindowSeconds;
    return qBound(qint64(1), statement.integer(0) + versionWindowSeconds - limit.now,
                  versionWindowSeconds);
}

QList<DescriptionVersion> SqliteDescriptionStore::versions(const QString &id)
{
    const std::lock_guard lock(m_mutex);
    Statement statement(m_db, "SELECT version, created FROM description_versions"
                              " WHERE id = ?1 ORDER BY version");
    if (!statement.ok())
        return {};
    statement.bind(1, id);
    return versionRows(statement);
}

std::optional<Description> SqliteDescriptionStore::get(const QString &id, int version)
{
    const std::lock_guard lock(m_mutex);
    Statement statement(m_db, "SELECT mi, th, fn, sc FROM description_versions"
                              " WHERE id = ?1 AND version = ?2");
    if (!statement.ok())
        return std::nullopt;
    statement.bind(1, id);
    statement.bind(2, qint64(version));
    if (statement.step() != SQLITE_ROW)
        return std::nullopt;
    return Description{id, statement.text(0), statement.text(1), statement.text(2),
                       statement.text(3)};
}

QList<DescriptionVersion> SqliteDescriptionStore::versionsBefore(const QString &id, int before,
                                                                 int count)
{
    const std::lock_guard lock(m_mutex);
    Statement statement(m_db, "SELECT version, created FROM description_versions"
                              " WHERE id = ?1 AND version < ?2 ORDER BY version DESC LIMIT ?3");
    if (!statement.ok())
        return {};
    statement.bind(1, id);
    statement.bind(2, qint64(before));
    statement.bind(3, qint64(count));
    return versionRows(statement);
}

std::optional<QList<VersionLinks>> SqliteDescriptionStore::linksAfter(const QString &id,
                                                                      int version, int count)
{
    const std::lock_guard lock(m_mutex);
    Statement statement(m_db, "SELECT id, version, th, sc FROM description_versions"
                              " WHERE (id, version) > (?1, ?2) ORDER BY id, version LIMIT ?3");
    if (!statement.ok())
        return std::nullopt;
    statement.bind(1, id);
    statement.bind(2, qint64(version));
    statement.bind(3, qint64(count));
    QList<VersionLinks> found;
    int stepped = SQLITE_ROW;
    while ((stepped = statement.step()) == SQLITE_ROW)
        found.append(
            {statement.text(0), int(statement.integer(1)), statement.text(2), statement.text(3)});
    // A read cut short (a busy or broken database) must not pass for the last page: the prune
    // would take the images of every later version for unlinked.
    if (stepped != SQLITE_DONE)
        return std::nullopt;
    return found;
}

std::optional<StoreUsage> SqliteDescriptionStore::usage()
{
    const std::lock_guard lock(m_mutex);
    // Bytes as stored, in UTF-8: length() of a text would count characters.
    Statement statement(m_db, "SELECT count(DISTINCT id),"
                              " coalesce(sum(bytes) FILTER (WHERE version = latest), 0),"
                              " count(*), coalesce(sum(bytes), 0) FROM"
                              " (SELECT id, version, max(version) OVER (PARTITION BY id) AS latest,"
                              "  length(CAST(mi AS BLOB)) + length(CAST(th AS BLOB))"
                              "  + length(CAST(fn AS BLOB)) + length(CAST(sc AS BLOB)) AS bytes"
                              "  FROM description_versions)");
    if (!statement.ok() || statement.step() != SQLITE_ROW)
        return std::nullopt;
    return StoreUsage{statement.integer(0), statement.integer(1), statement.integer(2),
                      statement.integer(3)};
}

QStringList SqliteDescriptionStore::idsAfter(const QString &after, int limit)
{
    const std::lock_guard lock(m_mutex);
    Statement statement(m_db, "SELECT DISTINCT id FROM description_versions WHERE id > ?1"
                              " ORDER BY id LIMIT ?2");
    QStringList ids;
    if (!statement.ok())
        return ids;
    statement.bind(1, after);
    statement.bind(2, qint64(limit));
    while (statement.step() == SQLITE_ROW)
        ids.append(statement.text(0));
    return ids;
}
