// SPDX-License-Identifier: MIT
#include "server/http/httpserver.h"

#include "server/http/socketreply.h"
#include "server/serverlimits.h"

#include <algorithm>
#include <cstring>
#include <microhttpd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

namespace {

// Where an exchange stands. The engine's thread alone reads and changes it; in the phases with a
// task out the connection is suspended and the task owns the exchange's WorkerShare.
enum class Phase
{
    Routing,   // a worker routes the head (task out); the engine's next call still belongs to it
    Receiving, // the body comes in and is held until a batch of it is handed to a worker
    Feeding,   // a worker hands a batch of the body to its handler (task out)
    Finishing, // a worker ends the handler: the body was read whole or broke a limit (task out)
    Answering, // the reply is decided and is given once the request has ended
    Dropping,  // the reply went before the body's end, whose rest is read and dropped
    Replying,  // the reply is the engine's to send
};

// Whether a task is a new request's (shared as the scheduler decides, and refusable) or the later
// work of one already taken (never refused short of the stop).
enum class Admission
{
    New,
    Continued,
};

bool hasTaskOut(Phase phase)
{
    return phase == Phase::Routing || phase == Phase::Feeding || phase == Phase::Finishing;
}

// The part of an exchange its worker tasks use: the body's handler and what a task hands back.
// From a task's hand-over until it sets `done`, only that task touches it; otherwise only the
// engine's thread does. The task holds it too, so that it stays whole if the engine ends the
// exchange meanwhile.
struct WorkerShare
{
    std::unique_ptr<BodyHandler> handler;
    // The route's reply, the handler's, or the refusal of the task's turn.
    std::optional<HttpReply> reply;
    // The first pieces of a streamed reply, made by the worker that routed the request.
    QByteArray streamStart;
    bool streamEnded = false;
    // Whether the image the handler has seen the head of takes a heavy check, so that the body's
    // end runs on the heavy lane.
    bool heavyFinish = false;
    // When the task ended, so that the time the connection waited is not the client's to make up.
    Clock::time_point ended;

    // Guards `done`, `abandoned` and the resumption of the connection.
    std::mutex mutex;
    bool done = true;
    // The engine ended the exchange while a task was out: its connection is not resumed.
    bool abandoned = false;
};

// What a worker hands a body's handler at a time, and a streamed reply at a time: enough to
// fill a file write or the socket's buffer, so that a body or a page costs a few turns of a
// worker, not one per piece the engine reads.
constexpr qsizetype workBatch = 64 * 1024;

} // namespace

// One request from its head to the end of its reply, kept by the engine as the request's
// context. Every field is the engine's thread's but `share`, whose rule is its own.
struct HttpServer::Exchange
{
    HttpRequest request;
    std::string client;
    Phase phase = Phase::Routing;
    Clock::time_point started = Clock::now();
    // The body's bytes read so far, and those not yet handed to a worker.
    std::uint64_t bodyBytes = 0;
    QByteArray incoming;
    // The engine marked the body's end (a call without a piece), maybe while a task was out.
    bool bodyEnded = false;
    // When the current task was handed over, and the time spent suspended for tasks so far.
    Clock::time_point handedOver;
    Clock::duration waited{};
    std::shared_ptr<WorkerShare> share = std::make_shared<WorkerShare>();
    // The reply decided, until it is given. While the rest of a body is dropped it is kept only
    // when it could not be written at once.
    std::optional<HttpReply> reply;
    std::optional<Clock::time_point> droppingSince;
    // The reply given to the engine (it is then logged as sent or cut), its status and size.
    bool queued = false;
    bool cut = false;
    int status = 0;
    std::uint64_t replyBytes = 0;
    QByteArray logId;
};

// The engine's callbacks: static members, so that the engine's internals stay private.
struct HttpServer::Engine
{
    static MHD_Result onRequest(void *cls, MHD_Connection *connection, const char *url,
                                const char *method, const char *version, const char *uploadData,
                                std::size_t *uploadDataSize, void **context);
    static void onCompleted(void *cls, MHD_Connection *connection, void **context,
                            MHD_RequestTerminationCode code);
    static void onConnection(void *cls, MHD_Connection *connection, void **socketContext,
                             MHD_ConnectionNotificationCode code);

    static MHD_Result begin(HttpServer &server, MHD_Connection *connection, Exchange &exchange);
    static MHD_Result afterTask(HttpServer &server, MHD_Connection *connection, Exchange &exchange,
                                std::optional<std::string_view> piece);
    static MHD_Result receive(HttpServer &server, MHD_Connection *connection, Exchange &exchange,
                              std::optional<std::string_view> piece);
    static MHD_Result refuseRestOfBody(HttpServer &server, MHD_Connection *connection,
                                       Exchange &exchange, HttpReply reply);
    static MHD_Result give(HttpServer &server, MHD_Connection *connection, Exchange &exchange,
                           HttpReply reply);
    using Work = std::function<bool(WorkerShare &share, const Turn &turn)>;
    static MHD_Result handOver(HttpServer &server, MHD_Connection *connection, Exchange &exchange,
                               Phase phase, Lane lane, Admission admission,
                               std::optional<Clock::duration> deadlineAfter, Work work);
    static HttpReply turnRefusal(const HttpServer &server, const Turn &turn);
    // The time by which the body must have reached its next byte at the minimum pace.
    static Clock::time_point bodyDeadline(const Exchange &exchange);
};

namespace {

// Appends the stream's next pieces to `into` until it holds a batch; false once it has ended.
bool fillStream(const ReplyStream &stream, QByteArray &into)
{
    while (into.size() < workBatch) {
        const QByteArray piece = stream();
        if (piece.isEmpty())
            return false;
        into += piece;
    }
    return true;
}

// A streamed reply's state between the engine's calls for more: the pieces are made on a worker
// while the connection waits, never on the engine's thread. `pool`, `cutting`, `connection`,
// `client`, `next` and `counted` are set before the engine has the reply and only read after;
// `counted` points at the exchange's count, which only the engine's thread adds to (as the
// reply is read out). `piece`, `at`, `ended` and `failed` are the engine's thread's while no
// task is out (`out`, under the mutex) and the task's while it is. A task holds the state too,
// so that it outlives a reply the engine let go meanwhile.
struct StreamState
{
    WorkerPool *pool = nullptr;
    const std::atomic<bool> *cutting = nullptr;
    MHD_Connection *connection = nullptr;
    std::string client;
    ReplyStream next;
    QByteArray piece;
    qsizetype at = 0;
    bool ended = false;
    bool failed = false;
    std::uint64_t *counted = nullptr;

    std::mutex mutex;
    bool out = false;
    bool abandoned = false;
};

ssize_t readStream(void *cls, std::uint64_t, char *buffer, std::size_t max)
{
    const std::shared_ptr<StreamState> &held = *static_cast<std::shared_ptr<StreamState> *>(cls);
    StreamState &state = *held;
    {
        // The engine may ask again before the worker is done: the connection still waits.
        std::lock_guard lock(state.mutex);
        if (state.out)
            return 0;
    }
    if (state.at == state.piece.size()) {
        if (state.failed || (!state.ended && *state.cutting))
            return MHD_CONTENT_READER_END_WITH_ERROR;
        if (state.ended)
            return MHD_CONTENT_READER_END_OF_STREAM;
        {
            std::lock_guard lock(state.mutex);
            state.out = true;
        }
        MHD_suspend_connection(state.connection);
        state.pool->continueRequest(state.client, Lane::Bulk, [held](Turn turn) {
            StreamState &worked = *held;
            worked.piece.clear();
            worked.at = 0;
            if (turn.kind == Turn::Run)
                worked.ended = !fillStream(worked.next, worked.piece);
            else
                worked.failed = true;
            std::lock_guard lock(worked.mutex);
            worked.out = false;
            if (!worked.abandoned)
                MHD_resume_connection(worked.connection);
            return false;
        });
        return 0;
    }
    const auto taken = std::min<qsizetype>(qsizetype(max), state.piece.size() - state.at);
    std::copy_n(state.piece.constData() + state.at, taken, buffer);
    state.at += taken;
    *state.counted += std::uint64_t(taken);
    return ssize_t(taken);
}

void freeStream(void *cls)
{
    std::unique_ptr<std::shared_ptr<StreamState>> held(
        static_cast<std::shared_ptr<StreamState> *>(cls));
    std::lock_guard lock((*held)->mutex);
    (*held)->abandoned = true;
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

void freeBytes(void *cls)
{
    delete static_cast<QByteArray *>(cls);
}

// The engine's response for a reply; its body's bytes are counted in `counted` as they go.
MHD_Response *engineResponse(HttpReply &reply, std::uint64_t *counted,
                             std::shared_ptr<StreamState> stream)
{
    if (auto *data = std::get_if<QByteArray>(&reply.body)) {
        auto *owned = new QByteArray(std::move(*data));
        *counted = std::uint64_t(owned->size());
        return MHD_create_response_from_buffer_with_free_callback_cls(
            std::size_t(owned->size()), owned->data(), freeBytes, owned);
    }
    *counted = 0;
    if (auto *file = std::get_if<ReplyFile>(&reply.body)) {
        auto *state = new FileState{*file, counted};
        MHD_Response *response =
            MHD_create_response_from_callback(file->length, 64 * 1024, readFile, state, freeFile);
        if (!response)
            freeFile(state);
        return response;
    }
    stream->next = std::get<ReplyStream>(reply.body);
    stream->counted = counted;
    auto *held = new std::shared_ptr<StreamState>(std::move(stream));
    MHD_Response *response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024,
                                                               readStream, held, freeStream);
    if (!response)
        freeStream(held);
    return response;
}

MHD_Result collectField(void *cls, MHD_ValueKind, const char *key, const char *value)
{
    static_cast<HttpFields *>(cls)->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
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

bool isRefusal(int status)
{
    return status >= 400 && status < 500;
}

bool hasBody(const HttpRequest &request)
{
    return request.body.framing != BodyFraming::None;
}

// The engine's decoding of the target is left out: requestOf decodes it.
std::size_t keepEscapes(void *, MHD_Connection *, char *target)
{
    return std::strlen(target);
}

// The address a connection was admitted under, to uncount it once its socket is closed.
struct CountedConnection
{
    std::string address;
};

} // namespace

// The time by which the body must have reached its next byte at the minimum pace.
Clock::time_point HttpServer::Engine::bodyDeadline(const Exchange &exchange)
{
    return exchange.started + exchange.waited + limits::bodyGrace +
           std::chrono::milliseconds(exchange.bodyBytes * 1000 / limits::minBodyBytesPerSecond);
}

HttpReply HttpServer::Engine::turnRefusal(const HttpServer &server, const Turn &turn)
{
    HttpReply reply = server.m_errorReply(turn.kind == Turn::OverBudget ? 429 : 503);
    reply.setHeader("Retry-After",
                    std::to_string(std::max<std::int64_t>(1, turn.retryAfter.count())));
    return reply;
}

void HttpServer::Engine::onConnection(void *cls, MHD_Connection *connection, void **socketContext,
                                      MHD_ConnectionNotificationCode code)
{
    auto &server = *static_cast<HttpServer *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        *socketContext = new CountedConnection{peerAddress(connection)};
        // A head is due headTimeout after the connection opened.
        server.m_deadlines.set(connection, socketOf(connection),
                               Clock::now() + limits::headTimeout);
        return;
    }
    server.m_deadlines.clear(connection);
    const std::unique_ptr<CountedConnection> counted(
        static_cast<CountedConnection *>(*socketContext));
    *socketContext = nullptr;
    if (counted)
        server.m_acceptor.closed(counted->address);
}

void HttpServer::Engine::onCompleted(void *cls, MHD_Connection *connection, void **context,
                                     MHD_RequestTerminationCode code)
{
    auto &server = *static_cast<HttpServer *>(cls);
    std::unique_ptr<Exchange> exchange(static_cast<Exchange *>(*context));
    *context = nullptr;
    if (!exchange)
        return;
    {
        std::lock_guard lock(exchange->share->mutex);
        exchange->share->abandoned = true;
    }
    const bool completed = code == MHD_REQUEST_TERMINATED_COMPLETED_OK;
    // The next head is due headTimeout after this reply ended.
    if (completed)
        server.m_deadlines.set(connection, socketOf(connection),
                               Clock::now() + limits::headTimeout);
    server.m_log(
        {exchange->request, exchange->status, exchange->replyBytes,
         std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - exchange->started),
         exchange->logId, exchange->cut || (exchange->queued && !completed)});
    exchange.reset();
    std::lock_guard lock(server.m_mutex);
    if (--server.m_exchangesGoing == 0)
        server.m_changed.notify_all();
}

// Suspends the connection and runs `work` on a worker, the route of a new request or the check
// of a whole body (both shared as the scheduler decides, and refusable) or a later piece of an
// admitted one (never refused short of the stop). The connection is resumed
// once the work is done or its turn was refused; `work` answers whether its result was refused.
MHD_Result HttpServer::Engine::handOver(HttpServer &server, MHD_Connection *connection,
                                        Exchange &exchange, Phase phase, Lane lane,
                                        Admission admission,
                                        std::optional<Clock::duration> deadlineAfter, Work work)
{
    // After the stop's grace no more work is begun: the connection is cut.
    if (server.m_cutting)
        return MHD_NO;
    server.m_deadlines.clear(connection);
    exchange.phase = phase;
    exchange.handedOver = Clock::now();
    std::shared_ptr<WorkerShare> share = exchange.share;
    {
        std::lock_guard lock(share->mutex);
        share->done = false;
    }
    MHD_suspend_connection(connection);
    auto task = [&server, connection, share, deadlineAfter, socket = socketOf(connection),
                 work = std::move(work)](Turn turn) {
        const bool refused = work(*share, turn);
        share->ended = Clock::now();
        std::lock_guard lock(share->mutex);
        share->done = true;
        if (share->abandoned)
            return refused;
        if (deadlineAfter)
            server.m_deadlines.set(connection, socket, share->ended + *deadlineAfter);
        MHD_resume_connection(connection);
        return refused;
    };
    if (admission == Admission::New)
        server.m_pool.submit(exchange.client, lane, std::move(task));
    else
        server.m_pool.continueRequest(exchange.client, lane, std::move(task));
    return MHD_YES;
}

// The first call for a request, once its head is in: refused at once, or routed on a worker.
MHD_Result HttpServer::Engine::begin(HttpServer &server, MHD_Connection *connection,
                                     Exchange &exchange)
{
    const HttpRequest &request = exchange.request;
    const int refusal = request.nulInTarget ? 400 : headRefusal(request.version, request.headers);
    if (refusal != 0 || request.body.refusal != 0) {
        HttpReply reply = server.m_errorReply(refusal != 0 ? refusal : request.body.refusal);
        reply.closeAfter = true;
        return give(server, connection, exchange, std::move(reply));
    }
    const bool stopping = [&server] {
        std::lock_guard lock(server.m_mutex);
        return server.m_stopping;
    }();
    if (stopping) {
        HttpReply reply = turnRefusal(server, {Turn::Stopping, std::chrono::seconds(1)});
        reply.closeAfter = true;
        return give(server, connection, exchange, std::move(reply));
    }
    if (const auto retryAfter = server.m_pool.overBudget(exchange.client)) {
        server.countRefusal(Turn::OverBudget);
        // Given once the request has ended, or written at once with the body's first piece
        // while the rest is dropped, so that the client reads it instead of a reset.
        server.m_deadlines.clear(connection);
        exchange.reply = turnRefusal(server, {Turn::OverBudget, *retryAfter});
        exchange.reply->closeAfter = hasBody(request);
        exchange.phase = Phase::Answering;
        return MHD_YES;
    }
    return handOver(server, connection, exchange, Phase::Routing, Lane::Prompt, Admission::New,
                    std::nullopt, [&server, &request](WorkerShare &share, const Turn &turn) {
                        if (turn.kind != Turn::Run) {
                            server.countRefusal(turn.kind);
                            share.reply = turnRefusal(server, turn);
                            share.reply->closeAfter = hasBody(request);
                            return false;
                        }
                        Routing routing = server.m_router(request);
                        if (auto *handler = std::get_if<std::unique_ptr<BodyHandler>>(&routing)) {
                            share.handler = std::move(*handler);
                            return false;
                        }
                        auto &reply = std::get<HttpReply>(routing);
                        // The engine ends the connection after a reply given before the body.
                        reply.closeAfter = reply.closeAfter || hasBody(request);
                        if (const auto *stream = std::get_if<ReplyStream>(&reply.body))
                            share.streamEnded = !fillStream(*stream, share.streamStart);
                        share.reply = std::move(reply);
                        return isRefusal(share.reply->status);
                    });
}

// Hands the reply to the engine, which sends it once the request has ended.
MHD_Result HttpServer::Engine::give(HttpServer &server, MHD_Connection *connection,
                                    Exchange &exchange, HttpReply reply)
{
    server.m_deadlines.clear(connection);
    exchange.phase = Phase::Replying;
    exchange.status = reply.status;
    exchange.logId = reply.logId;
    std::shared_ptr<StreamState> stream;
    if (std::holds_alternative<ReplyStream>(reply.body)) {
        stream = std::make_shared<StreamState>();
        stream->pool = &server.m_pool;
        stream->cutting = &server.m_cutting;
        stream->connection = connection;
        stream->client = exchange.client;
        stream->piece = std::exchange(exchange.share->streamStart, {});
        stream->ended = exchange.share->streamEnded;
    }
    MHD_Response *response = engineResponse(reply, &exchange.replyBytes, std::move(stream));
    if (!response)
        return MHD_NO;
    // No reply of the service lets a browser guess its type.
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto &[name, value] : reply.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    if (reply.closeAfter)
        MHD_add_response_header(response, "Connection", "close");
    exchange.queued = MHD_queue_response(connection, unsigned(reply.status), response) == MHD_YES;
    MHD_destroy_response(response);
    return exchange.queued ? MHD_YES : MHD_NO;
}

// A reply decided before the body's end: written at once, and the rest of the body dropped for
// lingerTime at most. The engine sends a reply only after the whole body, which may never end or
// be far larger than any body taken; when the reply cannot be written at once, it waits for the
// body's end as the engine wants.
MHD_Result HttpServer::Engine::refuseRestOfBody(HttpServer &server, MHD_Connection *connection,
                                                Exchange &exchange, HttpReply reply)
{
    reply.closeAfter = true;
    exchange.phase = Phase::Dropping;
    exchange.incoming.clear();
    exchange.droppingSince = Clock::now();
    server.m_deadlines.set(connection, socketOf(connection), Clock::now() + limits::lingerTime);
    exchange.status = reply.status;
    exchange.logId = reply.logId;
    const WrittenAtOnce written = writeAtOnce(socketOf(connection), reply);
    if (written.any) {
        exchange.replyBytes = written.bodyBytes;
        exchange.cut = !written.whole;
    } else {
        exchange.reply = std::move(reply);
    }
    if (exchange.bodyEnded)
        return exchange.reply ? give(server, connection, exchange,
                                     *std::exchange(exchange.reply, std::nullopt))
                              : MHD_NO;
    return MHD_YES;
}

// The body while no task is out: held until a batch is handed to the handler on a worker, and
// ended there once it is whole. A body over the largest size or behind the minimum pace is
// refused; the handler lets go of what it holds on a worker too.
MHD_Result HttpServer::Engine::receive(HttpServer &server, MHD_Connection *connection,
                                       Exchange &exchange, std::optional<std::string_view> piece)
{
    if (piece) {
        exchange.incoming.append(piece->data(), qsizetype(piece->size()));
        exchange.bodyBytes += piece->size();
    } else {
        exchange.bodyEnded = true;
    }
    int broken = 0;
    if (exchange.bodyBytes > server.m_maxBody)
        broken = 413;
    else if (!exchange.bodyEnded && Clock::now() > bodyDeadline(exchange))
        broken = 408;
    // The body's last bytes go to the handler before its end, so that the end's lane is known
    // from the image's head however small the body.
    const bool lastBatch = broken == 0 && exchange.bodyEnded && !exchange.incoming.isEmpty();
    if (!lastBatch && (broken != 0 || exchange.bodyEnded)) {
        // Ending a broken body is cheap and belongs to a request taken; checking a whole one is
        // work the client's share bounds, and a heavy check runs on the lane sized to the cores.
        const bool check = broken == 0;
        const Lane lane = check && exchange.share->heavyFinish ? Lane::Heavy : Lane::Bulk;
        return handOver(server, connection, exchange, Phase::Finishing, lane,
                        check ? Admission::New : Admission::Continued, std::nullopt,
                        [&server, broken](WorkerShare &share, const Turn &turn) {
                            if (turn.kind != Turn::Run) {
                                server.countRefusal(turn.kind);
                                share.reply = turnRefusal(server, turn);
                                share.reply->closeAfter = true;
                                share.handler.reset();
                                return false;
                            }
                            share.reply = share.handler->finish(broken);
                            share.handler.reset();
                            return isRefusal(share.reply->status);
                        });
    }
    if (!lastBatch && exchange.incoming.size() < workBatch) {
        server.m_deadlines.set(connection, socketOf(connection), bodyDeadline(exchange));
        return MHD_YES;
    }
    QByteArray batch = std::exchange(exchange.incoming, {});
    return handOver(server, connection, exchange, Phase::Feeding, Lane::Bulk, Admission::Continued,
                    bodyDeadline(exchange) - Clock::now(),
                    [&server, batch = std::move(batch)](WorkerShare &share, const Turn &turn) {
                        if (turn.kind != Turn::Run) {
                            share.reply = turnRefusal(server, turn);
                            share.reply->closeAfter = true;
                            return false;
                        }
                        if (share.handler->take({batch.constData(), std::size_t(batch.size())})) {
                            if (share.handler->wantsFlush())
                                share.handler->flush();
                            share.heavyFinish = share.handler->heavyFinish();
                            return false;
                        }
                        share.reply = share.handler->finish(0);
                        share.handler.reset();
                        return isRefusal(share.reply->status);
                    });
}

// The engine's first call once a task is done: its result decides the next phase, then the
// call's own piece (or end of the body) is taken.
MHD_Result HttpServer::Engine::afterTask(HttpServer &server, MHD_Connection *connection,
                                         Exchange &exchange, std::optional<std::string_view> piece)
{
    WorkerShare &share = *exchange.share;
    exchange.waited += share.ended - exchange.handedOver;
    const Phase was = exchange.phase;
    std::optional<HttpReply> reply = std::exchange(share.reply, std::nullopt);
    if (was == Phase::Routing) {
        // This call is the engine's last for the head: a reply is given once the request has
        // ended (a request without a body is then kept open for the next), the body is taken
        // as it comes.
        exchange.reply = std::move(reply);
        exchange.phase = exchange.reply ? Phase::Answering : Phase::Receiving;
        if (exchange.phase == Phase::Receiving)
            server.m_deadlines.set(connection, socketOf(connection), bodyDeadline(exchange));
        return MHD_YES;
    }
    if (was == Phase::Finishing && exchange.bodyEnded && reply) {
        exchange.phase = Phase::Answering;
        return give(server, connection, exchange, std::move(*reply));
    }
    if (reply)
        return refuseRestOfBody(server, connection, exchange, std::move(*reply));
    exchange.phase = Phase::Receiving;
    // Pieces taken while the task was out wait in `incoming`; an end seen meanwhile is kept.
    if (!piece && !exchange.bodyEnded)
        piece = std::string_view();
    return receive(server, connection, exchange, piece);
}

MHD_Result HttpServer::Engine::onRequest(void *cls, MHD_Connection *connection, const char *url,
                                         const char *method, const char *version,
                                         const char *uploadData, std::size_t *uploadDataSize,
                                         void **context)
{
    auto &server = *static_cast<HttpServer *>(cls);
    if (!*context) {
        auto exchange = std::make_unique<Exchange>();
        exchange->request = requestOf(connection, url, method, version, server.m_maxBody);
        exchange->client = server.m_clientOf(exchange->request);
        {
            std::lock_guard lock(server.m_mutex);
            ++server.m_exchangesGoing;
        }
        *context = exchange.get();
        return begin(server, connection, *exchange.release());
    }
    auto &exchange = *static_cast<Exchange *>(*context);
    std::optional<std::string_view> piece;
    if (*uploadDataSize != 0) {
        piece = std::string_view(uploadData, *uploadDataSize);
        *uploadDataSize = 0;
    }
    if (hasTaskOut(exchange.phase)) {
        bool done = false;
        {
            std::lock_guard lock(exchange.share->mutex);
            done = exchange.share->done;
        }
        if (done)
            return afterTask(server, connection, exchange, piece);
        // The engine goes on with what it has read before the suspension takes hold: the
        // pieces wait for the task's end, as does the end of the body.
        if (piece && exchange.phase != Phase::Finishing) {
            exchange.incoming.append(piece->data(), qsizetype(piece->size()));
            exchange.bodyBytes += piece->size();
        } else if (!piece && exchange.phase != Phase::Routing) {
            exchange.bodyEnded = true;
        }
        return MHD_YES;
    }
    switch (exchange.phase) {
    case Phase::Routing:
    case Phase::Feeding:
    case Phase::Finishing:
        return MHD_YES;
    case Phase::Receiving:
        return receive(server, connection, exchange, piece);
    case Phase::Answering:
        // Refused before the body: the reply is written with its first piece.
        if (piece)
            return refuseRestOfBody(server, connection, exchange,
                                    *std::exchange(exchange.reply, std::nullopt));
        return give(server, connection, exchange, *std::exchange(exchange.reply, std::nullopt));
    case Phase::Dropping:
        if (piece)
            return Clock::now() - *exchange.droppingSince < limits::lingerTime ? MHD_YES : MHD_NO;
        // The body has ended: after a reply written at once the connection ends here.
        if (!exchange.reply)
            return MHD_NO;
        return give(server, connection, exchange, *std::exchange(exchange.reply, std::nullopt));
    case Phase::Replying:
        return MHD_YES;
    }
    return MHD_NO;
}

namespace {

SchedulingLimits schedulingLimits(unsigned workers, unsigned subscriberFactor)
{
    SchedulingLimits limits{workers, std::max(1u, workers / 2), limits::waitingPerClient,
                            limits::refusedWorkBudget, limits::refusedWorkRegainedPerSecond};
    limits.subscriberFactor = subscriberFactor;
    return limits;
}

unsigned engineThreads()
{
    return std::max(limits::minEngineThreads, std::thread::hardware_concurrency());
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

HttpReply busyReply(const HttpServer::ErrorReply &errorReply)
{
    HttpReply reply = errorReply(503);
    reply.setHeader("Retry-After", "1");
    return reply;
}

} // namespace

HttpServer::HttpServer(std::uint64_t maxBody, Router router, ClientOf clientOf,
                       ConnectionCaps::OwnerOf connectionOwner, ErrorReply errorReply,
                       ExchangeLog log, SubscriberOf subscriberOf, unsigned subscriberFactor)
    : m_maxBody(maxBody), m_router(std::move(router)), m_clientOf(std::move(clientOf)),
      m_errorReply(std::move(errorReply)), m_log(std::move(log)),
      m_acceptor(std::move(connectionOwner), busyReply(m_errorReply)),
      m_pool(schedulingLimits(workerCount(), subscriberFactor), std::move(subscriberOf))
{}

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
}

int HttpServer::bind(const std::string &address, std::uint16_t port)
{
    return m_acceptor.bind(address, port);
}

bool HttpServer::serve()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_acceptor.bound() || m_stopping)
            return false;
        // Connections are accepted by the acceptor and handed over, so that the caps are ours:
        // the engine's own leaves connections over its cap standing in the listen queue.
        m_daemon = MHD_start_daemon(
            MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET, 0,
            nullptr, nullptr, Engine::onRequest, this, MHD_OPTION_THREAD_POOL_SIZE, engineThreads(),
            MHD_OPTION_CONNECTION_LIMIT, engineConnectionLimit(), MHD_OPTION_CONNECTION_TIMEOUT,
            limits::idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits::connectionMemory,
            MHD_OPTION_STRICT_FOR_CLIENT, 0, MHD_OPTION_NOTIFY_COMPLETED, Engine::onCompleted, this,
            MHD_OPTION_NOTIFY_CONNECTION, Engine::onConnection, this, MHD_OPTION_UNESCAPE_CALLBACK,
            keepEscapes, nullptr, MHD_OPTION_END);
        if (!m_daemon)
            return false;
    }
    const bool accepting = m_acceptor.start(
        [this](int socket, const sockaddr *peer, socklen_t length) {
            // The engine closes the socket when it refuses it.
            return MHD_add_connection(m_daemon, socket, peer, length) == MHD_YES;
        },
        [this] { stop(); });
    if (accepting) {
        std::unique_lock lock(m_mutex);
        // From here on the acceptor hands connections over, also those given to addConnection.
        m_accepting = true;
        while (!m_stopping) {
            m_changed.wait_for(lock, std::chrono::milliseconds(250));
            lock.unlock();
            m_deadlines.shutDownLate(Clock::now());
            lock.lock();
        }
    }
    // No new connection is taken from here on.
    {
        std::lock_guard lock(m_mutex);
        m_accepting = false;
    }
    m_acceptor.stop();
    letBegunExchangesEnd();
    // The grace is over: no more work is begun, and what is still going is cut. The engine must
    // not stop with a connection suspended: the tasks still waiting are refused, which resumes
    // their connections, and those running run out first.
    m_cutting = true;
    m_pool.stop();
    std::unique_lock lock(m_mutex);
    MHD_Daemon *daemon = std::exchange(m_daemon, nullptr);
    lock.unlock();
    MHD_stop_daemon(daemon);
    return accepting;
}

void HttpServer::letBegunExchangesEnd()
{
    const Clock::time_point graceEnds =
        Clock::now() + std::chrono::milliseconds(limits::stopGraceMs);
    std::unique_lock lock(m_mutex);
    while (m_exchangesGoing != 0 && Clock::now() < graceEnds) {
        m_changed.wait_until(lock,
                             std::min(graceEnds, Clock::now() + std::chrono::milliseconds(250)));
        lock.unlock();
        m_deadlines.shutDownLate(Clock::now());
        lock.lock();
    }
}

void HttpServer::stop()
{
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    m_changed.notify_all();
}

bool HttpServer::addConnection(int socket)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    ::getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &length);
    std::lock_guard lock(m_mutex);
    return m_accepting && !m_stopping &&
           m_acceptor.admit(socket, reinterpret_cast<const sockaddr *>(&peer), length);
}
