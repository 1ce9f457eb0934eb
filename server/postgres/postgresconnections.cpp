// SPDX-License-Identifier: MIT
#include "server/postgres/postgresconnections.h"

#include <libpq-fe.h>
#include <poll.h>

namespace {

// The type numbers of PostgreSQL's text and bytea, fixed in its catalogue.
constexpr Oid textType = 25;
constexpr Oid bytesType = 17;

// A connection that hangs while being made is given up after this, so a start-up wait and a
// request each stay bounded when the database host does not answer at all.
const char *const connectTimeoutSeconds = "10";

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
    const char *const keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char *const values[] = {connectTimeoutSeconds, "opisgen-server", m_url.constData(),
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
    m_released.wait(lock, [this] { return !m_idle.empty() || m_open < m_maxConnections; });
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
    const auto execute = [&](PGconn *handle) {
        if (values.empty() && !statement.binaryResult)
            return PostgresResult(PQexec(handle, statement.sql));
        return PostgresResult(PQexecParams(handle, statement.sql, int(values.size()), types.data(),
                                           values.data(), lengths.data(), formats.data(),
                                           statement.binaryResult ? 1 : 0));
    };

    std::unique_ptr<Connection> connection = take();
    if (!connection)
        return {};
    reopenWhenClosed(connection->handle);
    PostgresResult result = execute(connection->handle);
    // Broken while the statement was under way: whether it took effect is unknown, so only a
    // statement that may run twice is run again.
    if (PQstatus(connection->handle) == CONNECTION_BAD && statement.idempotent) {
        PQreset(connection->handle);
        if (PQstatus(connection->handle) == CONNECTION_OK)
            result = execute(connection->handle);
    }
    giveBack(std::move(connection));
    return result;
}
