// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <httplib.h>

struct BodyPlan;

// The HTTP library's server with the connection handling of this service: a larger worker
// pool, and every connection read through a LimitedStream (see serverlimits.h), with short
// idle waits and the body of each request framed and counted before a handler sees it.
class HttpServer : public httplib::Server
{
public:
    explicit HttpServer(std::uint64_t maxBody);

    // The library listens with a backlog of 5, so a burst of clients overflows the queue and
    // some connections get reset; Linux lets the backlog be raised by listening again.
    void widenBacklog();

    // Serves the requests of one client already connected on `sock`, then closes it; every
    // connection the server accepts goes through here. Needs the server bound, since a
    // connection ends when the server stops listening.
    bool serveConnection(socket_t sock);

private:
    bool process_and_close_socket(socket_t sock) override;

    std::uint64_t m_maxBody;
};

// For the request that this thread serves: how its body is framed (set before routing), the
// status for a limit that reading it broke (0 when none), and whether the connection ends after
// the reply.
const BodyPlan &currentBodyPlan();
int currentLimitStatus();
void closeAfterReply();
