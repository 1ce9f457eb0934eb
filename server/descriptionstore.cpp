// SPDX-License-Identifier: MIT
#include "descriptionstore.h"

#include <QByteArray>
#include <sqlite3.h>

namespace {

// A prepared statement released with its scope.
class Statement
{
public:
    // A failed prepare leaves m_stmt null, so callers check ok() before they bind or step. Only
    // the first statement in sql is compiled.
    Statement(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool ok() const { return m_stmt != nullptr; }
    void bind(int index, const QString &value)
    {
        const QByteArray utf8 = value.toUtf8();
        // SQLITE_TRANSIENT makes SQLite take its own copy, needed because utf8 is gone when bind
        // returns, before step() reads the value. Parameter indexes start at 1, those of column()
        // at 0.
        sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    int step() { return sqlite3_step(m_stmt); }
    QString column(int index) const
    {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, index));
        // The byte count is asked for after the text, so it measures the UTF-8 form; fromUtf8
        // copies the bytes, which SQLite may drop at the next step.
        return QString::fromUtf8(text, sqlite3_column_bytes(m_stmt, index));
    }

private:
    sqlite3_stmt *m_stmt = nullptr;
};

} // namespace

DescriptionStore::~DescriptionStore()
{
    sqlite3_close(m_db);
}

bool DescriptionStore::open(const QString &path, QString *error)
{
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.toUtf8().constData(), &m_db, flags, nullptr) != SQLITE_OK) {
        *error = QString::fromUtf8(sqlite3_errmsg(m_db));
        // A failed open can still leave a handle, which holds the error text and has to be closed
        // after that is read. The null then makes the destructor's close do nothing.
        sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(m_db, 5000);
    // WAL keeps committed rows through a killed process; FULL sync keeps them through a crash.
    const char *setup = "PRAGMA journal_mode=WAL;"
                        "PRAGMA synchronous=FULL;"
                        "CREATE TABLE IF NOT EXISTS descriptions ("
                        " id TEXT PRIMARY KEY NOT NULL,"
                        " mi TEXT NOT NULL, th TEXT NOT NULL, fn TEXT NOT NULL, sc TEXT NOT NULL,"
                        " updated INTEGER NOT NULL);";
    char *message = nullptr;
    // The statements run in order and stop at the first failure; m_db then stays open until the
    // destructor.
    if (sqlite3_exec(m_db, setup, nullptr, nullptr, &message) != SQLITE_OK) {
        *error = QString::fromUtf8(message);
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool DescriptionStore::put(const Description &description)
{
    const std::lock_guard lock(m_mutex);
    // One row per id: putting "a" twice leaves the second texts and time. The lock is declared
    // first, so the statement is finalized before the mutex is released.
    Statement statement(m_db, "INSERT INTO descriptions (id, mi, th, fn, sc, updated)"
                              " VALUES (?1, ?2, ?3, ?4, ?5, strftime('%s','now'))"
                              " ON CONFLICT(id) DO UPDATE SET mi = excluded.mi, th = excluded.th,"
                              " fn = excluded.fn, sc = excluded.sc, updated = excluded.updated");
    if (!statement.ok())
        return false;
    statement.bind(1, description.id);
    statement.bind(2, description.mi);
    statement.bind(3, description.th);
    statement.bind(4, description.fn);
    statement.bind(5, description.sc);
    return statement.step() == SQLITE_DONE;
}

std::optional<Description> DescriptionStore::get(const QString &id)
{
    const std::lock_guard lock(m_mutex);
    Statement statement(m_db, "SELECT mi, th, fn, sc FROM descriptions WHERE id = ?1");
    if (!statement.ok())
        return std::nullopt;
    statement.bind(1, id);
    // An id without a row and a failed step both end here as nothing.
    if (statement.step() != SQLITE_ROW)
        return std::nullopt;
    return Description{id, statement.column(0), statement.column(1), statement.column(2),
                       statement.column(3)};
}
