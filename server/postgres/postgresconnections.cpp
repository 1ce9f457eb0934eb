// SPDX-License-Identifier: MIT
#include "server/postgres/postgresconnections.h"

#include <cerrno>
#include <chrono>
#include <libpq-fe.h>
#include <optional>
#include <poll.h>

namespace {

// The type numbers of PostgreSQL's text and bytea, fixed in its catalogue.
constexpr Oid textType = 25;
constexpr Oid bytesType = 17;

using Clock = std::chrono::steady_clock;

// A connection that hangs while being made is given up after this, so a start-up wait and a
// request each stay bounded when the database host does not answer at all.
const char *const connectTimeoutSeconds = "10";

// The server ends a statement that runs longer (a lock held elsewhere, a database under strain):
// a request's statements take milliseconds, and a client waiting longer than seconds for a page
// has given up, while the worker it holds is kept from every other client.
const char *const statementTimeoutOption = "-c statement_timeout=5000";

// How long past the server's own limit a statement's answer is awaited before the connection is
// given up: a server that stopped altogether (a stalled host, a paused process) never ends it.
constexpr std::chrono::milliseconds answerWait{7000};

// How long a thread waits for one of the capped connections before its statement fails, so that
// a database that holds every connection fails requests instead of holding their workers.
constexpr std::chrono::milliseconds connectionWait{2000};

// TCP keepalives on idle connections, so that one to a host that went away is found dead within
// about 40 s instead of the kernel's two hours; the values are libpq's, in seconds.
const char *const keepaliveIdleSeconds = "10";
const char *const keepaliveIntervalSeconds = "10";
const char *const keepaliveCount = "3";

QString firstLine(const char *message)
{
    return QString::fromUtf8(message).section(u'\n', 0, 0).trimmed();
}

// A server that restarted or ended an idle session has sent its farewell and closed the socket.
// An idle session of ours is sent nothing else, so anything to read shows that before a
// statement is sent, while it is still safe to connect again.
void reopenWhenClosed(PGconn *handle)
{
    pollfd socket{PQsocket(handle), POLLIN, 0};
    if (PQstatus(handle) == CONNECTION_BAD || socket.fd < 0 || ::poll(&socket, 1, 0) != 0)
        PQreset(handle);
}

// Waits until the handle has input to read or the deadline passed; false at the deadline.
bool awaitInput(PGconn *handle, Clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero())
            return false;
        pollfd socket{PQsocket(handle), POLLIN, 0};
        const int ready = ::poll(&socket, 1, int(left.count()));
        if (ready != 0 && !(ready < 0 && errno == EINTR))
            return true;
    }
}

// The outcome of what was sent, as PQexec gives it: the first error, or else the last result.
// Nothing when it did not come before the deadline.
std::optional<PostgresResult> awaitResult(PGconn *handle, Clock::time_point deadline)
{
    PostgresResult outcome;
    bool failed = false;
    for (;;) {
        while (PQisBusy(handle)) {
            if (!awaitInput(handle, deadline))
                return std::nullopt;
            // A broken connection leaves the input alone; PQgetResult then tells why.
            if (!PQconsumeInput(handle))
                break;
        }
        PGresult *next = PQgetResult(handle);
        if (!next)
            return outcome;
        PostgresResult result(next);
        if (!failed) {
            failed = !result.ok();
            outcome = std::move(result);
        }
    }
}

} // namespace

struct PostgresConnections::Connection
{
    PGconn *handle = nullptr;
    ~Connection() { PQfinish(handle); }
};

PostgresResult::PostgresResult(pg_result *result) : m_result(result) {}

PostgresResult::~PostgresResult()
{
    PQclear(m_result);
}

PostgresResult::PostgresResult(PostgresResult &&other) noexcept
    : m_result(std::exchange(other.m_result, nullptr))
{}

PostgresResult &PostgresResult::operator=(PostgresResult &&other) noexcept
{
    if (this != &other) {
        PQclear(m_result);
        m_result = std::exchange(other.m_result, nullptr);
    }
    return *this;
}

bool PostgresResult::ok() const
{
    const ExecStatusType status = PQresultStatus(m_result);
    return m_result && (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK);
}

int PostgresResult::rows() const
{
    return ok() ? PQntuples(m_result) : 0;
}

QByteArray PostgresResult::value(int row, int column) const
{
    return QByteArray(PQgetvalue(m_result, row, column), PQgetlength(m_result, row, column));
}

QString PostgresResult::errorMessage() const
{
    return m_result ? firstLine(PQresultErrorMessage(m_result)) : QString();
}

PostgresConnections::PostgresConnections(const QString &url, int maxConnections)
    : m_url(url.toUtf8()), m_maxConnections(maxConnections)
{}

PostgresConnections::~PostgresConnections() = default;

std::unique_ptr<PostgresConnections::Connection>
PostgresConnections::openConnection(QString *error) const
{
    // The URL comes last, so whatever it says itself wins over these defaults.
    const char *const keywords[] = {"connect_timeout",  "application_name", "options",
                                    "keepalives",       "keepalives_idle",  "keepalives_interval",
                                    "keepalives_count", "dbname",           nullptr};
    const char *const values[] = {connectTimeoutSeconds,
                                  "opisgen-server",
                                  statementTimeoutOption,
                                  "1",
                                  keepaliveIdleSeconds,
                                  keepaliveIntervalSeconds,
                                  keepaliveCount,
                                  m_url.constData(),
                                  nullptr};
    auto connection = std::make_unique<Connection>();
    connection->handle = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(connection->handle) == CONNECTION_OK) {
        // The server's farewell on a restart arrives as a notice; the reconnect deals with it,
        // and a line per connection would only fill the request log.
        PQsetNoticeProcessor(
            connection->handle, [](void *, const char *) {}, nullptr);
        return connection;
    }
    if (error)
        *error = firstLine(PQerrorMessage(connection->handle));
    return nullptr;
}

bool PostgresConnections::connect(QString *error)
{
    std::unique_ptr<Connection> connection = openConnection(error);
    if (!connection)
        return false;
    const std::lock_guard lock(m_mutex);
    ++m_open;
    m_idle.push_back(std::move(connection));
    return true;
}

std::unique_ptr<PostgresConnections::Connection> PostgresConnections::take()
{
    std::unique_lock lock(m_mutex);
    if (!m_released.wait_for(lock, connectionWait,
                             [this] { return !m_idle.empty() || m_open < m_maxConnections; }))
        return nullptr;
    if (!m_idle.empty()) {
        std::unique_ptr<Connection> connection = std::move(m_idle.back());
        m_idle.pop_back();
        return connection;
    }
    ++m_open;
    lock.unlock();
    // Opened outside the lock: a slow connect must not hold up threads with idle connections.
    std::unique_ptr<Connection> connection = openConnection(nullptr);
    if (!connection) {
        lock.lock();
        --m_open;
        m_released.notify_one();
    }
    return connection;
}

void PostgresConnections::giveBack(std::unique_ptr<Connection> connection)
{
    const std::lock_guard lock(m_mutex);
    if (connection && PQstatus(connection->handle) == CONNECTION_OK)
        m_idle.push_back(std::move(connection));
    else
        --m_open;
    m_released.notify_one();
}

PostgresResult PostgresConnections::run(const PostgresStatement &statement)
{
    std::vector<const char *> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    std::vector<Oid> types;
    for (const PostgresStatement::Value &value : statement.values) {
        const bool bytes = value.type == PostgresStatement::Type::Bytes;
        values.push_back(value.data.constData());
        lengths.push_back(int(value.data.size()));
        formats.push_back(bytes ? 1 : 0);
        types.push_back(bytes ? bytesType : textType);
    }
    // Sent and awaited apart, so that the wait for the answer is bounded. Nothing when no answer
    // came in time: the connection is then closed, as its state is unknown.
    const auto execute = [&](Connection &connection) -> std::optional<PostgresResult> {
        const int sent =
            values.empty() && !statement.binaryResult
                ? PQsendQuery(connection.handle, statement.sql)
                : PQsendQueryParams(connection.handle, statement.sql, int(values.size()),
                                    types.data(), values.data(), lengths.data(), formats.data(),
                                    statement.binaryResult ? 1 : 0);
        if (!sent)
            return PostgresResult(PQmakeEmptyPGresult(connection.handle, PGRES_FATAL_ERROR));
        std::optional<PostgresResult> result =
            awaitResult(connection.handle, Clock::now() + answerWait);
        if (!result) {
            PQfinish(connection.handle);
            connection.handle = nullptr;
        }
        return result;
    };

    std::unique_ptr<Connection> connection = take();
    if (!connection)
        return {};
    reopenWhenClosed(connection->handle);
    std::optional<PostgresResult> result = execute(*connection);
    // Broken while the statement was under way: whether it took effect is unknown, so only a
    // statement that may run twice is run again. One that got no answer in time is not: the
    // server is not answering.
    if (result && PQstatus(connection->handle) == CONNECTION_BAD && statement.idempotent) {
        PQreset(connection->handle);
        if (PQstatus(connection->handle) == CONNECTION_OK)
            result = execute(*connection);
    }
    giveBack(std::move(connection));
    return result ? std::move(*result) : PostgresResult();
}
