// SPDX-License-Identifier: MIT
#include "server/descriptions/sqlitedescriptionstore.h"

#include <QByteArray>
#include <sqlite3.h>

namespace {

// The layout this code writes, kept in the file's user_version: 0 is a new file or one with the
// single "descriptions" table of the releases that replaced a page on each submission, 1 one with
// versions and no senders, 2 one without the totals of what it holds.
constexpr int schemaVersion = 3;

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
    // An unknown sender is NULL.
    void bind(int index, const Sender &sender)
    {
        if (sender.hash.isEmpty())
            sqlite3_bind_null(m_stmt, index);
        else
            sqlite3_bind_blob(m_stmt, index, sender.hash.constData(), int(sender.hash.size()),
                              SQLITE_TRANSIENT);
    }
    int step() { return sqlite3_step(m_stmt); }
    QString text(int index) const
    {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, index));
        return QString::fromUtf8(text, sqlite3_column_bytes(m_stmt, index));
    }
    qint64 integer(int index) const { return sqlite3_column_int64(m_stmt, index); }
    QByteArray blob(int index) const
    {
        const auto *bytes = static_cast<const char *>(sqlite3_column_blob(m_stmt, index));
        return QByteArray(bytes, sqlite3_column_bytes(m_stmt, index));
    }
    std::optional<int> optionalNumber(int index) const
    {
        if (sqlite3_column_type(m_stmt, index) == SQLITE_NULL)
            return std::nullopt;
        return int(integer(index));
    }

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

// The (version, created, sender) rows of a bound statement, in its order; nothing when the read
// broke off, which the rows so far must not pass for.
std::optional<QList<DescriptionVersion>> versionRows(Statement &statement)
{
    QList<DescriptionVersion> found;
    int stepped = SQLITE_ROW;
    while ((stepped = statement.step()) == SQLITE_ROW)
        found.append({int(statement.integer(0)), statement.integer(1), {statement.blob(2)}});
    if (stepped != SQLITE_DONE)
        return std::nullopt;
    return found;
}

// The file's layout, or nothing when it cannot be read or is newer than this code writes.
std::optional<qint64> layoutOf(sqlite3 *db, QString *error)
{
    const std::optional<qint64> found = singleInteger(db, "PRAGMA user_version");
    if (!found) {
        *error = QString::fromUtf8(sqlite3_errmsg(db));
        return std::nullopt;
    }
    if (*found > schemaVersion) {
        *error = QStringLiteral("the file was written by a newer opisgen-server (layout %1)")
                     .arg(*found);
        return std::nullopt;
    }
    return found;
}

void rollBack(sqlite3 *db)
{
    QString ignored;
    execute(db, "ROLLBACK", &ignored);
}

// From the single table of layout 0 to one row per version, each description its id's first.
bool addVersions(sqlite3 *db, QString *error)
{
    if (!execute(db,
                 "CREATE TABLE description_versions ("
                 " id TEXT NOT NULL, version INTEGER NOT NULL,"
                 " mi TEXT NOT NULL, th TEXT NOT NULL, fn TEXT NOT NULL, sc TEXT NOT NULL,"
                 " created INTEGER NOT NULL,"
                 " PRIMARY KEY (id, version));",
                 error))
        return false;
    // A failed look must not pass for "no old table": the descriptions would be left behind.
    const std::optional<qint64> oldTables = singleInteger(
        db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'descriptions'");
    if (!oldTables) {
        *error = QString::fromUtf8(sqlite3_errmsg(db));
        return false;
    }
    return *oldTables == 0 || execute(db,
                                      "INSERT INTO description_versions"
                                      " (id, version, mi, th, fn, sc, created)"
                                      " SELECT id, 1, mi, th, fn, sc, updated FROM descriptions;"
                                      "DROP TABLE descriptions;",
                                      error);
}

// From layout 1: a sender per version (NULL for those kept so far) and the key of their hashes.
bool addSenders(sqlite3 *db, QString *error)
{
    if (!execute(db,
                 "ALTER TABLE description_versions ADD COLUMN sender BLOB;"
                 "CREATE INDEX description_versions_by_sender"
                 " ON description_versions (id, sender, version);"
                 "CREATE TABLE sender_key (key BLOB NOT NULL);",
                 error))
        return false;
    Statement insert(db, "INSERT INTO sender_key (key) VALUES (?1)");
    if (!insert.ok() || (insert.bind(1, Sender{newSenderKey()}), insert.step()) != SQLITE_DONE) {
        *error = QString::fromUtf8(sqlite3_errmsg(db));
        return false;
    }
    return true;
}

// The bytes of a row of description_versions as stored, in UTF-8: length() of a text would count
// characters.
QByteArray versionBytes(const QByteArray &row)
{
    return QByteArray(" (length(CAST(R.mi AS BLOB)) + length(CAST(R.th AS BLOB))"
                      " + length(CAST(R.fn AS BLOB)) + length(CAST(R.sc AS BLOB))) ")
        .replace("R.", row + '.');
}

// From layout 2: the totals of what the file holds, counted once here and from then on by a
// trigger inside each insert's own transaction, so that reading them costs one row however much
// is kept. Versions are never deleted, so inserts are all that change them. A new latest version
// replaces its id's previous latest in the pages' bytes.
bool addTotals(sqlite3 *db, QString *error)
{
    const QByteArray sql =
        "CREATE TABLE store_totals (pages INTEGER NOT NULL, page_bytes INTEGER NOT NULL,"
        " versions INTEGER NOT NULL, version_bytes INTEGER NOT NULL);"
        "INSERT INTO store_totals SELECT count(DISTINCT id),"
        " coalesce(sum(bytes) FILTER (WHERE version = latest), 0), count(*),"
        " coalesce(sum(bytes), 0) FROM"
        " (SELECT id, version, max(version) OVER (PARTITION BY id) AS latest," +
        versionBytes("v") +
        "AS bytes FROM description_versions AS v);"
        "CREATE TRIGGER description_versions_totals AFTER INSERT ON description_versions BEGIN"
        " UPDATE store_totals SET"
        "  pages = pages + NOT EXISTS (SELECT 1 FROM description_versions"
        "   WHERE id = NEW.id AND version <> NEW.version),"
        "  page_bytes = page_bytes + CASE WHEN EXISTS (SELECT 1 FROM description_versions"
        "   WHERE id = NEW.id AND version > NEW.version) THEN 0 ELSE" +
        versionBytes("NEW") + "- coalesce((SELECT" + versionBytes("p") +
        "FROM description_versions AS p WHERE p.id = NEW.id AND p.version < NEW.version"
        "   ORDER BY p.version DESC LIMIT 1), 0) END,"
        "  versions = versions + 1,"
        "  version_bytes = version_bytes +" +
        versionBytes("NEW") + ";END;";
    return execute(db, sql.constData(), error);
}

} // namespace

SqliteDescriptionStore::~SqliteDescriptionStore()
{
    sqlite3_close(m_totals);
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
    if (!execute(m_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error) ||
        !upgrade(error))
        return false;
    if (sqlite3_open_v2(path.toUtf8().constData(), &m_totals,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        *error = QString::fromUtf8(sqlite3_errmsg(m_totals));
        return false;
    }
    sqlite3_busy_timeout(m_totals, 5000);
    return true;
}

bool SqliteDescriptionStore::upgrade(QString *error)
{
    std::optional<qint64> found = layoutOf(m_db, error);
    if (!found)
        return false;
    if (*found < schemaVersion) {
        // One transaction: a crash or a failure halfway leaves the file as it was, to be
        // upgraded next time. The layout is read again inside it, in case another process
        // upgraded the file meanwhile.
        const bool upgraded =
            execute(m_db, "BEGIN IMMEDIATE", error) && (found = layoutOf(m_db, error)) &&
            (*found >= schemaVersion ||
             ((*found >= 1 || addVersions(m_db, error)) &&
              (*found >= 2 || addSenders(m_db, error)) && addTotals(m_db, error) &&
              execute(m_db, "PRAGMA user_version = 3", error))) &&
            execute(m_db, "COMMIT", error);
        if (!upgraded) {
            rollBack(m_db);
            return false;
        }
    }
    return readSenderKey(error);
}

bool SqliteDescriptionStore::readSenderKey(QString *error)
{
    Statement statement(m_db, "SELECT key FROM sender_key");
    if (!statement.ok() || statement.step() != SQLITE_ROW || statement.blob(0).isEmpty()) {
        *error = QStringLiteral("the file has no key for its senders: %1")
                     .arg(QString::fromUtf8(sqlite3_errmsg(m_db)));
        return false;
    }
    setSenderKey(statement.blob(0));
    return true;
}

VersionAddition SqliteDescriptionStore::add(const Description &description, const Sender &sender,
                                            const VersionLimit &limit)
{
    const std::lock_guard lock(m_mutex);
    // The next number is taken inside the insert itself, so two submissions of one id at once
    // still get distinct versions. Versions are numbered in the order they were kept, so the
    // hour's count reads at most perHour rows, the sender's latest, however many it has.
    Statement statement(m_db, "INSERT INTO description_versions"
                              " (id, version, mi, th, fn, sc, created, sender)"
                              " SELECT ?1, next, ?2, ?3, ?4, ?5, ?6, ?9 FROM"
                              " (SELECT coalesce(max(version), 0) + 1 AS next"
                              "  FROM description_versions WHERE id = ?1)"
                              " WHERE ?7 = 0 OR (SELECT count(*) FROM"
                              "  (SELECT created FROM description_versions"
                              "   WHERE id = ?1 AND sender IS ?9"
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
    statement.bind(9, sender);
    const int stepped = statement.step();
    if (stepped == SQLITE_DONE)
        return {VersionAddition::Result::TooMany, 0, retryAfter(description.id, sender, limit)};
    if (stepped != SQLITE_ROW)
        return {};
    const int version = int(statement.integer(0));
    if (statement.step() != SQLITE_DONE)
        return {};
    return {VersionAddition::Result::Kept, version, 0};
}

qint64 SqliteDescriptionStore::retryAfter(const QString &id, const Sender &sender,
                                          const VersionLimit &limit)
{
    // The hour has room again once the sender's perHour-th latest version has left it.
    Statement statement(m_db, "SELECT created FROM description_versions"
                              " WHERE id = ?1 AND sender IS ?3"
                              " ORDER BY version DESC LIMIT 1 OFFSET ?2 - 1");
    if (!statement.ok())
        return versionWindowSeconds;
    statement.bind(1, id);
    statement.bind(2, qint64(limit.perHour));
    statement.bind(3, sender);
    if (statement.step() != SQLITE_ROW)
        return versionWindowSeconds;
    return qBound(qint64(1), statement.integer(0) + versionWindowSeconds - limit.now,
                  versionWindowSeconds);
}

std::optional<QList<DescriptionVersion>> SqliteDescriptionStore::versions(const QString &id)
{
    const std::lock_guard lock(m_mutex);
    Statement statement(m_db, "SELECT version, created, sender FROM description_versions"
                              " WHERE id = ?1 ORDER BY version");
    if (!statement.ok())
        return std::nullopt;
    statement.bind(1, id);
    return versionRows(statement);
}

StoreRead<int> SqliteDescriptionStore::shownVersion(const QString &id, const Sender &viewer)
{
    const std::lock_guard lock(m_mutex);
    // Each maximum is one step down the (id, sender, version) index, however many versions and
    // senders the id has.
    Statement statement(m_db, "SELECT"
                              " (SELECT max(version) FROM description_versions"
                              "  WHERE id = ?1 AND sender = ?2),"
                              " (SELECT max(version) FROM description_versions"
                              "  WHERE id = ?1 AND sender IS NULL),"
                              " (SELECT max(version) FROM description_versions"
                              "  WHERE id = ?1 AND sender = first.sender),"
                              " coalesce(first.sender = ?2, 0)"
                              " FROM (SELECT sender FROM description_versions WHERE id = ?1"
                              "  ORDER BY version LIMIT 1) AS first");
    if (!statement.ok())
        return StoreRead<int>::failure();
    statement.bind(1, id);
    statement.bind(2, viewer);
    const int stepped = statement.step();
    // No row: the id has no first version.
    if (stepped == SQLITE_DONE)
        return {};
    if (stepped != SQLITE_ROW)
        return StoreRead<int>::failure();
    return {chooseShownVersion({statement.optionalNumber(0), statement.optionalNumber(1),
                                statement.optionalNumber(2), statement.integer(3) != 0})};
}

StoreRead<Description> SqliteDescriptionStore::get(const QString &id, int version)
{
    const std::lock_guard lock(m_mutex);
    Statement statement(m_db, "SELECT mi, th, fn, sc FROM description_versions"
                              " WHERE id = ?1 AND version = ?2");
    if (!statement.ok())
        return StoreRead<Description>::failure();
    statement.bind(1, id);
    statement.bind(2, qint64(version));
    const int stepped = statement.step();
    if (stepped == SQLITE_DONE)
        return {};
    if (stepped != SQLITE_ROW)
        return StoreRead<Description>::failure();
    return {Description{id, statement.text(0), statement.text(1), statement.text(2),
                        statement.text(3)}};
}

std::optional<QList<DescriptionVersion>>
SqliteDescriptionStore::versionsBefore(const QString &id, int before, int count)
{
    const std::lock_guard lock(m_mutex);
    Statement statement(m_db, "SELECT version, created, sender FROM description_versions"
                              " WHERE id = ?1 AND version < ?2 ORDER BY version DESC LIMIT ?3");
    if (!statement.ok())
        return std::nullopt;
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
    // One row, kept by the inserts themselves: no scan of the versions. In WAL mode this reader
    // sees every committed insert and holds up no writer.
    Statement statement(m_totals,
                        "SELECT pages, page_bytes, versions, version_bytes FROM store_totals");
    if (!statement.ok() || statement.step() != SQLITE_ROW)
        return std::nullopt;
    return StoreUsage{statement.integer(0), statement.integer(1), statement.integer(2),
                      statement.integer(3)};
}

std::optional<QStringList> SqliteDescriptionStore::idsAfter(const QString &after, int limit)
{
    const std::lock_guard lock(m_mutex);
    Statement statement(m_db, "SELECT DISTINCT id FROM description_versions WHERE id > ?1"
                              " ORDER BY id LIMIT ?2");
    if (!statement.ok())
        return std::nullopt;
    statement.bind(1, after);
    statement.bind(2, qint64(limit));
    QStringList ids;
    int stepped = SQLITE_ROW;
    while ((stepped = statement.step()) == SQLITE_ROW)
        ids.append(statement.text(0));
    if (stepped != SQLITE_DONE)
        return std::nullopt;
    return ids;
}
