// SPDX-License-Identifier: MIT
#include "server/http/httpserver.h"

#include "server/serverlimits.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

// One request from its head to the end of its reply.
struct HttpServer::Exchange
{
    HttpRequest request;
    std::string client;
    std::unique_ptr<BodyHandler> handler;
    Clock::time_point started = Clock::now();
    std::uint64_t bodyBytes = 0;
    // Time spent suspended while a worker did its part: not the client's to make up.
    Clock::duration waited{};
    // The reply to give once the engine takes it: to a request without a body, or to one whose
    // body broke a limit or whose route wanted no more of it (what is left of such a body is read
    // and dropped, for lingerTime at most).
    std::optional<HttpReply> reply;
    std::optional<Clock::time_point> dropping;
    // The first pieces of a streamed reply, made by the worker that routed the request.
    QByteArray streamStart;
    bool streamEnded = false;
    // The engine calls again, without a piece, once a connection suspended for its route is
    // resumed; only a later call without a piece marks the end of a chunked body, or of a
    // request without one.
    bool routedRecall = false;
    bool queued = false;
    bool writtenAtOnce = false;
    int status = 0;
    std::uint64_t replyBytes = 0;
    QByteArray logId;
};

namespace {

// What a worker hands a streamed reply at a time: enough to fill the socket's buffer a few times
// over, so that a page costs a few turns of a worker, not one per piece.
constexpr qsizetype streamBatch = 64 * 1024;

// Appends the stream's next pieces to `into` until it holds a batch; false once it has ended.
bool fillStream(const ReplyStream &stream, QByteArray &into)
{
    while (into.size() < streamBatch) {
        const QByteArray piece = stream();
        if (piece.isEmpty())
            return false;
        into += piece;
    }
    return true;
}

// A streamed reply's state between the engine's calls for more: the pieces are made on a worker
// while the connection waits, never on the engine's thread.
struct StreamState
{
    HttpServer *server = nullptr;
    MHD_Connection *connection = nullptr;
    std::string client;
    ReplyStream next;
    QByteArray piece;
    qsizetype at = 0;
    bool ended = false;
    bool failed = false;
    std::uint64_t *counted = nullptr;
};

ssize_t readStream(void *cls, std::uint64_t, char *buffer, std::size_t max)
{
    auto &state = *static_cast<StreamState *>(cls);
    if (state.at == state.piece.size()) {
        if (state.failed)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        if (state.ended)
            return MHD_CONTENT_READER_END_OF_STREAM;
        MHD_suspend_connection(state.connection);
        state.server->pool().continueRequest(state.client, Lane::Bulk, [&state](Turn turn) {
            state.piece.clear();
            state.at = 0;
            if (turn.kind == Turn::Run)
                state.ended = !fillStream(state.next, state.piece);
            else
                state.failed = true;
            MHD_resume_connection(state.connection);
            return false;
        });
        return 0;
    }
    const auto taken = std::min<qsizetype>(qsizetype(max), state.piece.size() - state.at);
    std::copy_n(state.piece.constData() + state.at, taken, buffer);
    state.at += taken;
    if (state.counted)
        *state.counted += std::uint64_t(taken);
    return ssize_t(taken);
}

// A file reply's state: read in blocks, so that what was sent of it is known when it is cut.
struct FileState
{
    ReplyFile file;
    std::uint64_t *counted = nullptr;
};

ssize_t readFile(void *cls, std::uint64_t position, char *buffer, std::size_t max)
{
    auto &state = *static_cast<FileState *>(cls);
    if (position >= state.file.length)
        return MHD_CONTENT_READER_END_OF_STREAM;
    const auto wanted = std::min<std::uint64_t>(max, state.file.length - position);
    const ssize_t got = ::pread(state.file.descriptor, buffer, std::size_t(wanted),
                                off_t(state.file.offset + position));
    if (got <= 0)
        return MHD_CONTENT_READER_END_WITH_ERROR;
    *state.counted += std::uint64_t(got);
    return got;
}

void freeFile(void *cls)
{
    auto *state = static_cast<FileState *>(cls);
    ::close(state->file.descriptor);
    delete state;
}

void freeStream(void *cls)
{
    delete static_cast<StreamState *>(cls);
}

void freeBytes(void *cls)
{
    delete static_cast<QByteArray *>(cls);
}

MHD_Response *engineResponse(HttpServer &server, MHD_Connection *connection,
                             HttpServer::Exchange &exchange, HttpReply &reply)
{
    std::uint64_t *bytes = &exchange.replyBytes;
    if (auto *data = std::get_if<QByteArray>(&reply.body)) {
        auto *owned = new QByteArray(std::move(*data));
        *bytes = std::uint64_t(owned->size());
        return MHD_create_response_from_buffer_with_free_callback_cls(
            std::size_t(owned->size()), owned->data(), freeBytes, owned);
    }
    if (auto *file = std::get_if<ReplyFile>(&reply.body)) {
        *bytes = 0;
        auto *state = new FileState{*file, bytes};
        MHD_Response *response =
            MHD_create_response_from_callback(file->length, 64 * 1024, readFile, state, freeFile);
        if (!response)
            freeFile(state);
        return response;
    }
    auto *state = new StreamState{&server,
                                  connection,
                                  exchange.client,
                                  std::get<ReplyStream>(reply.body),
                                  std::exchange(exchange.streamStart, {}),
                                  0,
                                  exchange.streamEnded,
                                  false,
                                  bytes};
    return MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, readStream, state,
                                             freeStream);
}

bool queueReply(HttpServer &server, MHD_Connection *connection, HttpServer::Exchange &exchange,
                HttpReply reply)
{
    MHD_Response *response = engineResponse(server, connection, exchange, reply);
    if (!response)
        return false;
    // No reply of the service lets a browser guess its type.
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto &[name, value] : reply.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    if (reply.closeAfter)
        MHD_add_response_header(response, "Connection", "close");
    const bool queued = MHD_queue_response(connection, unsigned(reply.status), response) == MHD_YES;
    MHD_destroy_response(response);
    exchange.queued = queued;
    if (queued)
        server.replyBegun();
    exchange.status = reply.status;
    exchange.logId = reply.logId;
    return queued;
}

// Writes a reply whose body is in memory straight to the client's socket, with the connection
// ending after it; false when the socket took none of it.
bool writeAtOnce(int socket, const HttpReply &reply, std::uint64_t *bytes)
{
    const auto *body = std::get_if<QByteArray>(&reply.body);
    if (socket < 0 || !body)
        return false;
    const char *reason = MHD_get_reason_phrase_for(unsigned(reply.status));
    std::string wire = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason +
                       "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n";
    for (const auto &[name, value] : reply.headers)
        wire += name + ": " + value + "\r\n";
    wire += "Content-Length: " + std::to_string(body->size()) + "\r\n\r\n";
    wire.append(body->constData(), std::size_t(body->size()));
    // A fresh reply fits the socket's buffer; if only part of it went, the rest is lost with
    // the connection, which ends either way.
    const ssize_t sent = ::send(socket, wire.data(), wire.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    *bytes = std::uint64_t(body->size());
    return sent > 0;
}

MHD_Result collectField(void *cls, MHD_ValueKind, const char *key, const char *value)
{
    static_cast<HttpFields *>(cls)->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

std::string numericAddress(const sockaddr *address)
{
    const socklen_t length = address->sa_family == AF_INET6  ? sizeof(sockaddr_in6)
                             : address->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                             : 0;
    char host[NI_MAXHOST] = {};
    if (length == 0 ||
        ::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return host;
}

std::string peerAddress(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return {};
    return numericAddress(info->client_addr);
}

int socketOf(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? info->connect_fd : -1;
}

// A head is due headTimeout after the connection opened or its last reply ended.
HttpServer::Watched headDeadline(MHD_Connection *connection)
{
    return {socketOf(connection), Clock::now() + limits::headTimeout};
}

// The time by which the body must have reached its next byte at the minimum pace.
Clock::time_point bodyDeadline(const HttpServer::Exchange &exchange)
{
    return exchange.started + exchange.waited + limits::bodyGrace +
           std::chrono::milliseconds(exchange.bodyBytes * 1000 / limits::minBodyBytesPerSecond);
}

// The address a connection was admitted under, to uncount it by once.
struct CountedConnection
{
    std::string address;
    bool counted = true;
};

void onConnection(void *cls, MHD_Connection *connection, void **socketContext,
                  MHD_ConnectionNotificationCode code)
{
    auto &server = *static_cast<HttpServer *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        *socketContext = new CountedConnection{peerAddress(connection)};
        server.watch(connection, headDeadline(connection));
        return;
    }
    server.watch(connection, std::nullopt);
    const std::unique_ptr<CountedConnection> counted(
        static_cast<CountedConnection *>(*socketContext));
    *socketContext = nullptr;
    if (counted && counted->counted)
        server.connectionClosed(counted->address);
}

// A connection whose reply was written and whose body is only being dropped until it closes is
// done for its client, and no longer counts against its address's cap.
void uncount(HttpServer &server, MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto *counted = info ? static_cast<CountedConnection *>(info->socket_context) : nullptr;
    if (!counted || !counted->counted)
        return;
    counted->counted = false;
    server.connectionClosed(counted->address);
}

void onCompleted(void *cls, MHD_Connection *connection, void **context,
                 MHD_RequestTerminationCode code)
{
    auto &server = *static_cast<HttpServer *>(cls);
    std::unique_ptr<HttpServer::Exchange> exchange(static_cast<HttpServer::Exchange *>(*context));
    *context = nullptr;
    if (!exchange)
        return;
    const bool completed = code == MHD_REQUEST_TERMINATED_COMPLETED_OK;
    if (completed)
        server.watch(connection, headDeadline(connection));
    if (exchange->queued)
        server.replyEnded();
    server.log()(
        {exchange->request, exchange->status, exchange->replyBytes,
         std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - exchange->started),
         exchange->logId, exchange->queued && !completed});
}

HttpRequest requestOf(MHD_Connection *connection, const char *url, const char *method,
                      const char *version, std::uint64_t maxBody)
{
    HttpRequest request;
    request.method = method;
    request.version = version;
    request.peerAddress = peerAddress(connection);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collectField, &request.headers);
    // The target comes undecoded (keepEscapes), so that an escaped NUL is seen, not cut at.
    HttpFields rawQuery;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collectField, &rawQuery);
    const std::optional<std::string> path = decodeTargetPart(originPath(url));
    request.path = path.value_or(std::string(url));
    request.nulInTarget = !path;
    for (const auto &[rawName, rawValue] : rawQuery) {
        const std::optional<std::string> name = decodeTargetPart(rawName);
        const std::optional<std::string> value = decodeTargetPart(rawValue);
        request.nulInTarget = request.nulInTarget || !name || !value;
        request.query.emplace_back(name.value_or(std::string()), value.value_or(std::string()));
    }
    request.body = planBody(request.headers, maxBody);
    return request;
}

// The answer to a request its client's share of the workers cannot take now.
HttpReply turnRefusal(const HttpServer &server, const Turn &turn)
{
    HttpReply reply = server.errorReply()(turn.kind == Turn::OverBudget ? 429 : 503);
    reply.setHeader("Retry-After",
                    std::to_string(std::max<std::int64_t>(1, turn.retryAfter.count())));
    return reply;
}

// Where a worker's part of an exchange stands: with the rest of the body still to come, the
// connection must keep its pace again once it is resumed.
enum class BodyAfter
{
    Ends,
    Follows,
};

// Whether the pool may refuse a worker's part of an exchange. A route and the check of a whole
// body are work that the client's queue and budget of refused work bound; a body's writes
// belong to a request already taken and are never refused short of the stop.
enum class Refusal
{
    Allowed,
    Never,
};

// Suspends the connection and runs `work` on a worker for the exchange's client; the connection
// is resumed once it is done, or once the pool refused it, with a 503 or 429 to give. `work`
// answers whether its result was refused.
void runOnWorker(HttpServer &server, MHD_Connection *connection, HttpServer::Exchange &exchange,
                 Lane lane, Refusal refusal, BodyAfter bodyAfter, std::function<bool()> work)
{
    server.watch(connection, std::nullopt);
    const Clock::time_point suspended = Clock::now();
    MHD_suspend_connection(connection);
    WorkerPool::Task task = [&server, connection, &exchange, bodyAfter, suspended,
                             work = std::move(work)](Turn turn) {
        bool refused = false;
        if (turn.kind == Turn::Run) {
            refused = work();
        } else {
            server.countRefusal(turn.kind);
            exchange.reply = turnRefusal(server, turn);
            exchange.reply->closeAfter = bodyAfter == BodyAfter::Follows;
        }
        exchange.waited += Clock::now() - suspended;
        if (bodyAfter == BodyAfter::Follows && !exchange.reply)
            server.watch(connection,
                         HttpServer::Watched{socketOf(connection), bodyDeadline(exchange)});
        MHD_resume_connection(connection);
        return refused;
    };
    if (refusal == Refusal::Never)
        server.pool().continueRequest(exchange.client, lane, std::move(task));
    else
        server.pool().submit(exchange.client, lane, std::move(task));
}

bool isRefusal(int status)
{
    return status >= 400 && status < 500;
}

// The route's answer, on a worker: a reply, with the first pieces of a streamed one made here
// too, or the handler of the body.
bool route(HttpServer &server, HttpServer::Exchange &exchange, bool hasBody)
{
    Routing routing = server.router()(exchange.request);
    auto *reply = std::get_if<HttpReply>(&routing);
    if (!reply) {
        exchange.handler = std::move(std::get<std::unique_ptr<BodyHandler>>(routing));
        exchange.routedRecall = true;
        return false;
    }
    // The engine ends the connection after a reply given before the body.
    reply->closeAfter = reply->closeAfter || hasBody;
    if (const auto *stream = std::get_if<ReplyStream>(&reply->body))
        exchange.streamEnded = !fillStream(*stream, exchange.streamStart);
    const bool refused = isRefusal(reply->status);
    exchange.reply = std::move(*reply);
    return refused;
}

// The first call for a request, once its head is in: refused at once, or routed on a worker.
MHD_Result beginExchange(HttpServer &server, MHD_Connection *connection,
                         HttpServer::Exchange &exchange)
{
    const BodyPlan &plan = exchange.request.body;
    const bool hasBody = plan.framing != BodyFraming::None;
    const int refusal = exchange.request.nulInTarget
                            ? 400
                            : headRefusal(exchange.request.version, exchange.request.headers);
    if (refusal != 0 || plan.refusal != 0) {
        HttpReply reply = server.errorReply()(refusal != 0 ? refusal : plan.refusal);
        reply.closeAfter = true;
        return queueReply(server, connection, exchange, std::move(reply)) ? MHD_YES : MHD_NO;
    }
    if (const auto retryAfter = server.pool().overBudget(exchange.client)) {
        server.countRefusal(Turn::OverBudget);
        // Given at the engine's next call: with the body's first piece, written at once while
        // the rest is dropped, so that the client reads it instead of a reset.
        server.watch(connection, std::nullopt);
        exchange.reply = turnRefusal(server, {Turn::OverBudget, *retryAfter});
        exchange.reply->closeAfter = hasBody;
        return MHD_YES;
    }
    // A reply the engine is given on the call after the resumption, which still belongs to the
    // head, counts as given before the request ended, and the engine closes the connection after
    // it: a request without a body is answered on the call that ends it, so that the connection
    // stays open for the next.
    exchange.routedRecall = !hasBody;
    runOnWorker(server, connection, exchange, Lane::Prompt, Refusal::Allowed,
                hasBody ? BodyAfter::Follows : BodyAfter::Ends,
                [&server, &exchange, hasBody] { return route(server, exchange, hasBody); });
    return MHD_YES;
}

MHD_Result refuseRestOfBody(HttpServer &server, MHD_Connection *connection,
                            HttpServer::Exchange &exchange, HttpReply reply);

// A piece of the body: counted against the largest body and the minimum pace, then handed to
// the route, or dropped once the reply is decided.
MHD_Result takeBody(HttpServer &server, MHD_Connection *connection, HttpServer::Exchange &exchange,
                    std::string_view piece)
{
    if (exchange.dropping) {
        return Clock::now() - *exchange.dropping < limits::lingerTime ? MHD_YES : MHD_NO;
    }
    exchange.bodyBytes += piece.size();
    int broken = 0;
    if (exchange.bodyBytes > server.maxBody())
        broken = 413;
    else if (Clock::now() > bodyDeadline(exchange))
        broken = 408;
    if (broken == 0 && exchange.handler->take(piece)) {
        if (exchange.handler->wantsFlush()) {
            runOnWorker(server, connection, exchange, Lane::Bulk, Refusal::Never,
                        BodyAfter::Follows, [&exchange] {
                            exchange.handler->flush();
                            return false;
                        });
        } else {
            server.watch(connection,
                         HttpServer::Watched{socketOf(connection), bodyDeadline(exchange)});
        }
        return MHD_YES;
    }
    return refuseRestOfBody(server, connection, exchange, exchange.handler->finish(broken));
}

// A reply decided before the body's end: written at once, and the rest of the body dropped.
MHD_Result refuseRestOfBody(HttpServer &server, MHD_Connection *connection,
                            HttpServer::Exchange &exchange, HttpReply reply)
{
    reply.closeAfter = true;
    exchange.dropping = Clock::now();
    server.watch(connection,
                 HttpServer::Watched{socketOf(connection), Clock::now() + limits::lingerTime});
    // The engine sends a reply only after the whole body, which may never end or be far
    // larger than any body taken: the reply is written at once instead, while the rest of the
    // body is dropped. When it cannot be, it waits for the body's end as the engine wants.
    exchange.status = reply.status;
    exchange.logId = reply.logId;
    if (writeAtOnce(socketOf(connection), reply, &exchange.replyBytes)) {
        exchange.writtenAtOnce = true;
        uncount(server, connection);
    } else
        exchange.reply = std::move(reply);
    return MHD_YES;
}

// The engine's decoding of the target is left out: requestOf decodes it.
std::size_t keepEscapes(void *, MHD_Connection *, char *target)
{
    return std::strlen(target);
}

// Whether a call without a piece marks the end of the body (or of a request without one) rather
// than the engine's call after the route's resumption.
bool bodyEnded(const HttpServer::Exchange &exchange, bool recall)
{
    const BodyPlan &plan = exchange.request.body;
    switch (plan.framing) {
    case BodyFraming::None:
    case BodyFraming::Chunked:
        return !recall;
    case BodyFraming::Length:
        return exchange.bodyBytes == plan.length;
    }
    return true;
}

MHD_Result onRequest(void *cls, MHD_Connection *connection, const char *url, const char *method,
                     const char *version, const char *uploadData, std::size_t *uploadDataSize,
                     void **context)
{
    auto &server = *static_cast<HttpServer *>(cls);
    if (!*context) {
        auto exchange = std::make_unique<HttpServer::Exchange>();
        exchange->request = requestOf(connection, url, method, version, server.maxBody());
        exchange->client = server.clientOf()(exchange->request);
        *context = exchange.get();
        HttpServer::Exchange &started = *exchange.release();
        return beginExchange(server, connection, started);
    }
    auto &exchange = *static_cast<HttpServer::Exchange *>(*context);
    const bool recall = std::exchange(exchange.routedRecall, false);
    if (*uploadDataSize != 0) {
        const std::string_view piece(uploadData, *uploadDataSize);
        *uploadDataSize = 0;
        if (exchange.queued)
            return MHD_YES;
        // Refused by its route or by the pool before the body's end.
        if (exchange.reply && !exchange.dropping)
            return refuseRestOfBody(server, connection, exchange,
                                    *std::exchange(exchange.reply, std::nullopt));
        return takeBody(server, connection, exchange, piece);
    }
    // The body has ended after a reply written at once: the connection ends here.
    if (exchange.writtenAtOnce)
        return MHD_NO;
    if (exchange.queued)
        return MHD_YES;
    const bool ended = bodyEnded(exchange, recall);
    if (exchange.reply && (ended || exchange.dropping)) {
        server.watch(connection, std::nullopt);
        return queueReply(server, connection, exchange, std::move(*exchange.reply)) ? MHD_YES
                                                                                    : MHD_NO;
    }
    if (!ended) {
        server.watch(connection, HttpServer::Watched{socketOf(connection), bodyDeadline(exchange)});
        return MHD_YES;
    }
    const Lane lane = exchange.handler->heavyFinish() ? Lane::Heavy : Lane::Bulk;
    runOnWorker(server, connection, exchange, lane, Refusal::Allowed, BodyAfter::Ends, [&exchange] {
        exchange.reply = exchange.handler->finish(0);
        return isRefusal(exchange.reply->status);
    });
    return MHD_YES;
}

SchedulingLimits schedulingLimits(unsigned workers)
{
    return {workers, std::max(1u, workers / 2), limits::waitingPerClient, limits::refusedWorkBudget,
            limits::refusedWorkRegainedPerSecond};
}

unsigned engineThreads()
{
    return std::max(limits::minEngineThreads, std::thread::hardware_concurrency());
}

// How many connections the process's file descriptors allow: a reserve for the database and the
// rest, then one connection for every two descriptors, since a connection that is sent an image
// holds the image's file too.
unsigned connectionCap()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return limits::maxConnections;
    if (files.rlim_cur <= 2 * limits::reservedDescriptors)
        return unsigned(files.rlim_cur / 4);
    return unsigned(std::min<rlim_t>(limits::maxConnections,
                                     (files.rlim_cur - limits::reservedDescriptors) / 2));
}

// The engine's own connection limit, set so that it never refuses one: the caps do, before a
// connection is handed over. The engine splits its limit between its threads and counts a
// handed-over connection only once its thread takes it up, so a thread can be given more than
// its share; the thread then drops the connection but keeps a lock of its own, serves no more
// and cannot be stopped. Every connection holds a descriptor, so a share as large as the
// open-file limit is never reached.
unsigned engineConnectionLimit()
{
    constexpr rlim_t mostDescriptors = 1 << 20;
    rlimit files{};
    const rlim_t descriptors = ::getrlimit(RLIMIT_NOFILE, &files) == 0
                                   ? std::min(files.rlim_cur, mostDescriptors)
                                   : mostDescriptors;
    return unsigned(descriptors) * engineThreads();
}

ConnectionLimits connectionLimits()
{
    const unsigned total = connectionCap();
    return {std::min(limits::maxConnectionsPerAddress, total),
            std::min(limits::maxConnectionsPerTrustedProxy, total), total};
}

// The answer to a client that came when the process had no descriptor left for it: the head it
// sent (if it came at once) is read, and 503 is written before the connection closes, so that it
// reads a reply, not a reset.
void answerWithoutDescriptors(int socket, const HttpReply &reply)
{
    pollfd readable{socket, POLLIN, 0};
    ::poll(&readable, 1, 50);
    char head[4096];
    while (::recv(socket, head, sizeof head, MSG_DONTWAIT) > 0) {
    }
    std::uint64_t bytes = 0;
    writeAtOnce(socket, reply, &bytes);
    ::shutdown(socket, SHUT_WR);
}

} // namespace

HttpServer::HttpServer(std::uint64_t maxBody, Router router, ClientOf clientOf,
                       ConnectionCaps::IsTrustedProxy isTrustedProxy, ErrorReply errorReply,
                       ExchangeLog log)
    : m_maxBody(maxBody), m_router(std::move(router)), m_clientOf(std::move(clientOf)),
      m_errorReply(std::move(errorReply)), m_log(std::move(log)),
      m_caps(connectionLimits(), std::move(isTrustedProxy)), m_pool(schedulingLimits(workerCount()))
{}

void HttpServer::connectionClosed(const std::string &address)
{
    std::lock_guard lock(m_capsMutex);
    m_caps.closed(address);
}

bool HttpServer::serveAccepted(int socket, const sockaddr *peer, socklen_t length)
{
    const std::string address = numericAddress(peer);
    {
        std::lock_guard lock(m_capsMutex);
        if (!m_caps.admit(address)) {
            ++m_refusedByCaps;
            ::close(socket);
            return false;
        }
    }
    // The engine closes the socket when it refuses it.
    if (MHD_add_connection(m_daemon, socket, peer, length) == MHD_YES)
        return true;
    connectionClosed(address);
    return false;
}

void HttpServer::acceptConnections()
{
    pollfd watched[2] = {{m_listening, POLLIN, 0}, {m_wake, POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0 && errno != EINTR)
            return;
        if (watched[1].revents != 0)
            return;
        if (watched[0].revents != 0)
            acceptWaiting();
    }
}

void HttpServer::acceptWaiting()
{
    // Every waiting connection is taken, so that none stands in the listen queue: those over a
    // cap are closed at once.
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int socket = ::accept4(m_listening, reinterpret_cast<sockaddr *>(&peer), &length,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket >= 0) {
            serveAccepted(socket, reinterpret_cast<const sockaddr *>(&peer), length);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if ((errno == EMFILE || errno == ENFILE) && refuseWithoutDescriptors())
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
}

bool HttpServer::refuseWithoutDescriptors()
{
    // The spare descriptor makes room for one client at a time to be told.
    if (m_spare < 0)
        return false;
    ::close(m_spare);
    const int socket = ::accept4(m_listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket >= 0) {
        ++m_refusedByCaps;
        HttpReply reply = m_errorReply(503);
        reply.setHeader("Retry-After", "1");
        answerWithoutDescriptors(socket, reply);
        ::close(socket);
    }
    m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return socket >= 0;
}

void HttpServer::countRefusal(Turn::Kind kind)
{
    if (kind == Turn::OverBudget)
        ++m_refusedOverBudget;
    else
        ++m_refusedBusy;
}

HttpServer::~HttpServer()
{
    stop();
    if (m_listening >= 0)
        ::close(m_listening);
}

int HttpServer::bind(const std::string &address, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    if (::getaddrinfo(address.empty() ? nullptr : address.c_str(), std::to_string(port).c_str(),
                      &hints, &found) != 0)
        return -1;
    int bound = -1;
    for (const addrinfo *candidate = found; candidate && bound < 0;
         candidate = candidate->ai_next) {
        const int sock = ::socket(candidate->ai_family,
                                  candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (sock < 0)
            continue;
        // Address reuse only, for quick restarts: SO_REUSEPORT would let a second server bind
        // the same port and take half of the requests.
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(sock, candidate->ai_addr, candidate->ai_addrlen) == 0 &&
            ::listen(sock, SOMAXCONN) == 0)
            bound = sock;
        else
            ::close(sock);
    }
    ::freeaddrinfo(found);
    if (bound < 0)
        return -1;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(bound, reinterpret_cast<sockaddr *>(&local), &length);
    m_listening = bound;
    return local.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6 &>(local).sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in &>(local).sin_port);
}

bool HttpServer::serve()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_listening < 0 || m_stopping)
            return false;
        // Connections are accepted here and handed over, so that the caps are ours: the
        // engine's own leaves connections over its cap standing in the listen queue.
        m_daemon = MHD_start_daemon(
            MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET, 0,
            nullptr, nullptr, onRequest, this, MHD_OPTION_THREAD_POOL_SIZE, engineThreads(),
            MHD_OPTION_CONNECTION_LIMIT, engineConnectionLimit(), MHD_OPTION_CONNECTION_TIMEOUT,
            limits::idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits::connectionMemory,
            MHD_OPTION_STRICT_FOR_CLIENT, 0, MHD_OPTION_NOTIFY_COMPLETED, onCompleted, this,
            MHD_OPTION_NOTIFY_CONNECTION, onConnection, this, MHD_OPTION_UNESCAPE_CALLBACK,
            keepEscapes, nullptr, MHD_OPTION_END);
        if (!m_daemon)
            return false;
    }
    m_wake = ::eventfd(0, EFD_CLOEXEC);
    m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::thread acceptor([this] { acceptConnections(); });
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        m_changed.wait_for(lock, std::chrono::milliseconds(250));
        lock.unlock();
        cutOffLateConnections();
        lock.lock();
    }
    lock.unlock();
    const std::uint64_t wake = 1;
    ::write(m_wake, &wake, sizeof wake);
    acceptor.join();
    ::close(m_wake);
    if (m_spare >= 0)
        ::close(m_spare);
    lock.lock();
    MHD_Daemon *daemon = std::exchange(m_daemon, nullptr);
    lock.unlock();
    // New requests are refused from now on, while the later pieces of those taken still run: a
    // reply already on its way ends as sent, not as cut by the stop, unless its reader is slow.
    const Clock::time_point graceEnds =
        Clock::now() + std::chrono::milliseconds(limits::stopGraceMs);
    m_pool.drain(graceEnds);
    lock.lock();
    m_changed.wait_until(lock, graceEnds, [this] { return m_repliesGoing == 0; });
    lock.unlock();
    // The engine must not stop with a connection suspended: every task runs out first, and any
    // later one is refused, which resumes its connection at once.
    m_pool.stop();
    MHD_stop_daemon(daemon);
    ::close(m_listening);
    m_listening = -1;
    return true;
}

void HttpServer::stop()
{
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    m_changed.notify_all();
}

void HttpServer::replyBegun()
{
    std::lock_guard lock(m_mutex);
    ++m_repliesGoing;
}

void HttpServer::replyEnded()
{
    std::lock_guard lock(m_mutex);
    if (--m_repliesGoing == 0)
        m_changed.notify_all();
}

bool HttpServer::addConnection(int socket)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    ::getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &length);
    std::lock_guard lock(m_mutex);
    return m_daemon && serveAccepted(socket, reinterpret_cast<const sockaddr *>(&peer), length);
}

void HttpServer::watch(MHD_Connection *connection, std::optional<Watched> deadline)
{
    std::lock_guard lock(m_mutex);
    if (deadline)
        m_watched[connection] = *deadline;
    else
        m_watched.erase(connection);
}

void HttpServer::cutOffLateConnections()
{
    // The engine closes a connection whose socket has been shut down as soon as it sees it; the
    // entry leaves the map before the engine can close the socket, so the number is still ours.
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(m_mutex);
    for (auto it = m_watched.begin(); it != m_watched.end();) {
        if (it->second.deadline <= now) {
            ::shutdown(it->second.socket, SHUT_RDWR);
            it = m_watched.erase(it);
        } else {
            ++it;
        }
    }
}
