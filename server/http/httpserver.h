// SPDX-License-Identifier: MIT
#pragma once

#include "server/http/acceptor.h"
#include "server/http/deadlines.h"
#include "server/http/httpexchange.h"
#include "server/scheduling/workerpool.h"
#include "server/serverlimits.h"

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct MHD_Connection;
struct MHD_Daemon;

// The line a request leaves in the log: its head, the reply's status and size, and the time
// from its head to the end of its reply.
struct ExchangeRecord
{
    const HttpRequest &request;
    int status = 0;
    std::uint64_t bytes = 0;
    std::chrono::microseconds elapsed{};
    const QByteArray &logId;
    // The reply was cut short (the client left or stalled): `bytes` is what was sent of it.
    bool cut = false;
};

// The HTTP engine of the service: an event-driven server (epoll) with a small pool of threads,
// so that an idle or slow connection costs a socket and a small buffer, not a thread. Those
// threads run no route: routes, the flushes and ends of bodies and the pieces of streamed replies
// run on a WorkerPool shared fairly between clients, while their connection waits suspended. The
// limits of serverlimits.h are applied here: the engine's own (idle time, memory of a request's
// head) and ours where it has none (connections per address and in all, time for a head, bytes
// and pace of a body).
class HttpServer
{
public:
    using ErrorReply = std::function<HttpReply(int status)>;
    using ExchangeLog = std::function<void(const ExchangeRecord &record)>;

    // `errorReply` answers a request refused before its route sees it.
    // `connectionOwner` tells whom a connection from an address counts for under the caps, and
    // `subscriberOf` whose share of the workers a client's counts against too, `subscriberFactor`
    // times one client's.
    HttpServer(std::uint64_t maxBody, Router router, ClientOf clientOf,
               ConnectionCaps::OwnerOf connectionOwner, ErrorReply errorReply, ExchangeLog log,
               SubscriberOf subscriberOf = {},
               unsigned subscriberFactor = limits::subscriberFactor);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds the listening socket; returns the port (a free one for 0), or -1 when that failed.
    int bind(const std::string &address, std::uint16_t port);

    // Serves on the bound socket until stop(); false when the engine could not start.
    bool serve();

    // Ends serve() from any thread: no new connection or request is taken, and the exchanges
    // under way (replies begun, bodies being taken) get limits::stopGraceMs to end before the
    // rest are cut.
    void stop();

    // Hands a client already connected on `socket` to the engine, which serves it like one it
    // accepted and closes it; needs serve() running. False when the engine refused it.
    bool addConnection(int socket);

    // Workers running tasks now, and tasks waiting for one.
    unsigned busyWorkers() const { return m_pool.busyWorkers(); }
    unsigned queuedTasks() const { return m_pool.queuedTasks(); }
    // Requests refused because their client's queue was full (503) or it spent its budget of
    // refused work (429).
    std::uint64_t refusedBusy() const { return m_refusedBusy; }
    std::uint64_t refusedOverBudget() const { return m_refusedOverBudget; }
    // Connections closed at once because they were over a cap, or came when the process had no
    // descriptor left (those are answered 503 first).
    std::uint64_t refusedByCaps() const { return m_acceptor.refused(); }

private:
    // The engine's callbacks and what they share, in httpserver.cpp.
    struct Engine;
    struct Exchange;

    void countRefusal(Turn::Kind kind);
    // Waits while exchanges begun before the stop are under way, up to the grace.
    void letBegunExchangesEnd();

    std::uint64_t m_maxBody;
    Router m_router;
    ClientOf m_clientOf;
    ErrorReply m_errorReply;
    ExchangeLog m_log;
    Acceptor m_acceptor;
    Deadlines m_deadlines;

    // Guards the stop, whether connections are handed over, the engine's handle while it is set
    // or taken, and the count of exchanges under way, which the engine's threads change when an
    // exchange begins and ends.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false;
    // Whether the acceptor has started handing connections to the engine and not yet stopped.
    bool m_accepting = false;
    // Set and taken by serve() under the lock; the acceptor's thread reads it without the lock
    // to hand connections over, which it does only between its start, after the handle is set,
    // and its stop, before the handle is taken.
    MHD_Daemon *m_daemon = nullptr;
    unsigned m_exchangesGoing = 0;
    // Set once the grace after a stop is over: no more work is handed to the workers, and every
    // exchange still going is cut. Set by serve(), read by the engine's threads.
    std::atomic<bool> m_cutting = false;
    // Counted by the engine's threads and the workers, read by the metrics' scrape.
    std::atomic<std::uint64_t> m_refusedBusy = 0;
    std::atomic<std::uint64_t> m_refusedOverBudget = 0;
    // Last, so that it is drained and joined before what its tasks use goes.
    WorkerPool m_pool;
};
