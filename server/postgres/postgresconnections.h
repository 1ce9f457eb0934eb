// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

struct pg_conn;
struct pg_result;

// One statement for PostgreSQL: its text with $1, $2... placeholders and the values bound to
// them, never spliced into the text. Values go as binary bytea or as text, as each is declared.
// A statement without values may hold several commands separated by ";".
struct PostgresStatement
{
    enum class Type
    {
        Text,
        Bytes
    };
    struct Value
    {
        QByteArray data;
        Type type = Type::Text;
    };

    const char *sql = "";
    QList<Value> values;
    bool binaryResult = false;
    // Whether running it twice does no harm; only those are run again when the connection
    // broke in a way that leaves unknown whether the first run took effect.
    bool idempotent = true;
};

// A result released with its scope; empty when the statement could not run at all.
class PostgresResult
{
public:
    PostgresResult() = default;
    explicit PostgresResult(pg_result *result);
    ~PostgresResult();
    PostgresResult(PostgresResult &&other) noexcept;
    PostgresResult &operator=(PostgresResult &&other) noexcept;
    PostgresResult(const PostgresResult &) = delete;
    PostgresResult &operator=(const PostgresResult &) = delete;

    // Whether the statement ran to the end (with or without rows).
    bool ok() const;
    int rows() const;
    QByteArray value(int row, int column) const;
    QString errorMessage() const;

private:
    pg_result *m_result = nullptr;
};

// The connections of one server process to its database: opened as the threads need them, up to
// a cap, and handed to one thread at a time (a connection is not shared between threads). A
// connection the server closed, for instance when the database restarted, is opened again before
// it is used; one that breaks during a statement is opened again and, when the statement is
// idempotent, the statement is run once more. Every wait is bounded, so a database that stalls
// fails statements instead of holding their threads: the wait for a free connection (2 s), each
// statement on the server (statement_timeout, 5 s) and the wait for its answer (7 s, after which
// the connection is closed); TCP keepalives find an idle connection to a host that went away.
class PostgresConnections
{
public:
    PostgresConnections(const QString &url, int maxConnections);
    ~PostgresConnections();
    PostgresConnections(const PostgresConnections &) = delete;
    PostgresConnections &operator=(const PostgresConnections &) = delete;

    // Opens one connection to check that the database answers; false and the reason otherwise.
    bool connect(QString *error);

    // The statement's result; an empty one (not ok()) when it failed, no connection was free in
    // time or no answer came in time.
    PostgresResult run(const PostgresStatement &statement);

private:
    struct Connection;
    std::unique_ptr<Connection> take();
    void giveBack(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> openConnection(QString *error) const;

    QByteArray m_url;
    int m_maxConnections;
    // Any thread, under m_mutex: the connections open (idle and taken) and the idle ones. A taken
    // connection belongs to the thread that took it alone until giveBack().
    int m_open = 0;
    std::vector<std::unique_ptr<Connection>> m_idle;
    std::mutex m_mutex;
    // Signalled under m_mutex when a connection is given back or one fewer is open.
    std::condition_variable m_released;
};
