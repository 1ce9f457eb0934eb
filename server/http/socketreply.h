// SPDX-License-Identifier: MIT
#pragma once

#include "server/http/httpexchange.h"

#include <cstdint>

// What of a reply written straight to a socket went out.
struct WrittenAtOnce
{
    bool any = false;
    bool whole = false;
    std::uint64_t bodyBytes = 0;
};

// Writes a reply whose body is in memory straight to a client's socket, without waiting, with
// the connection ending after it: for a reply that cannot wait for the engine (a body refused
// before its end, a client that came when no descriptor was left). A fresh reply fits the
// socket's buffer; if only part of it went, the rest is lost with the connection.
WrittenAtOnce writeAtOnce(int socket, const HttpReply &reply);
