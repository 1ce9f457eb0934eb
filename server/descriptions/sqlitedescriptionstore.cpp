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

std::optional<int> SqliteDescriptionStore::add(const Description &description)
{
    const std::lock_guard lock(m_mutex);
    // The next number is taken inside the insert itself, so two submissions of one id at once
    // still get distinct versions.
    Statement statement(m_db, "INSERT INTO description_versions"
                              " (id, version, mi, th, fn, sc, created)"
                              " SELECT ?1, coalesce(max(version), 0) + 1, ?2, ?3, ?4, ?5,"
                              " strftime('%s','now')"
                              " FROM description_versions WHERE id = ?1"
                              " RETURNING version");
    if (!statement.ok())
        return std::nullopt;
    statement.bind(1, description.id);
    statement.bind(2, description.mi);
    statement.bind(3, description.th);
    statement.bind(4, description.fn);
    statement.bind(5, description.sc);
    if (statement.step() != SQLITE_ROW)
        return std::nullopt;
    const int version = int(statement.integer(0));
    if (statement.step() != SQLITE_DONE)
        return std::nullopt;
    return version;
}

QList<DescriptionVersion> SqliteDescriptionStore::versions(const QString &id)
{
    const std::lock_guard lock(m_mutex);
    Statement statement(m_db, "SELECT version, created FROM description_versions"
                              " WHERE id = ?1 ORDER BY version");
    QList<DescriptionVersion> found;
    if (!statement.ok())
        return found;
    statement.bind(1, id);
    while (statement.step() == SQLITE_ROW)
        found.append({int(statement.integer(0)), statement.integer(1)});
    return found;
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
