// SPDX-License-Identifier: MIT
#include "server/http/httpserver.h"

#include "server/http/limitedstream.h"
#include "server/http/requestframing.h"
#include "server/serverlimits.h"

#include <sys/socket.h>

namespace {

// A worker thread serves one connection at a time.
struct Exchange
{
    LimitedStream *stream = nullptr;
    BodyPlan plan;
    bool closeAfter = false;
};
thread_local Exchange exchange;

} // namespace

HttpServer::HttpServer(std::uint64_t maxBody) : m_maxBody(maxBody)
{
    new_task_queue = [] {
        return new httplib::ThreadPool(limits::workerThreads);
    };
    set_keep_alive_max_count(limits::requestsPerConnection);
    set_payload_max_length(maxBody);
}

void HttpServer::widenBacklog()
{
    ::listen(svr_sock_, SOMAXCONN);
}

bool HttpServer::process_and_close_socket(socket_t sock)
{
    return serveConnection(sock);
}

bool HttpServer::serveConnection(socket_t sock)
{
    LimitedStream stream(sock, m_maxBody);
    bool served = true;
    bool linger = false;
    for (std::size_t count = 0; count < limits::requestsPerConnection; ++count) {
        if (!stream.waitForRequest(limits::idleTimeout, svr_sock_))
            break;
        stream.beginHead();
        exchange = {&stream, {}, false};
        const bool last = count + 1 == limits::requestsPerConnection;
        bool clientCloses = false;
        served =
            process_request(stream, last, clientCloses, [this, &stream](httplib::Request &req) {
                exchange.plan = planBody(req.headers, m_maxBody);
                stream.beginBody(exchange.plan);
            });
        const bool unfinished =
            exchange.closeAfter || stream.limitStatus() != 0 || !stream.bodyComplete();
        exchange = {};
        if (!served || clientCloses || unfinished) {
            linger = unfinished;
            break;
        }
    }
    stream.close(linger);
    return served;
}

const BodyPlan &currentBodyPlan()
{
    return exchange.plan;
}

int currentLimitStatus()
{
    return exchange.stream ? exchange.stream->limitStatus() : 0;
}

void closeAfterReply()
{
    exchange.closeAfter = true;
}
