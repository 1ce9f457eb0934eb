// SPDX-License-Identifier: MIT
#pragma once

#include "server/http/requestframing.h"

#include <QByteArray>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// One request as a route sees it once its head is in: the method, the decoded path, the query's
// arguments, every header line in order (repeats kept), the connecting peer and how the body is
// framed.
struct HttpRequest
{
    std::string method;
    std::string path;
    std::string version;
    std::string peerAddress; // numeric, e.g. "127.0.0.1"
    HttpFields headers;
    HttpFields query;
    BodyPlan body;
    // A part of the target decoded to a NUL byte (%00): the request gets 400.
    bool nulInTarget = false;

    // The first value of a header (its name in any case) or a query argument, or nothing when
    // absent.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> queryValue(std::string_view name) const;
};

// A reply's body, written as the client takes it: the next piece, empty at the end.
using ReplyStream = std::function<QByteArray()>;

// An open file and the part of it to send; the reply closes the descriptor.
struct ReplyFile
{
    int descriptor = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct HttpReply
{
    int status = 200;
    HttpFields headers;
    std::variant<QByteArray, ReplyFile, ReplyStream> body;
    // The connection ends after this reply, e.g. because the request's body was not read whole.
    bool closeAfter = false;
    // What the request named (a page id), for its log line.
    QByteArray logId;

    void setHeader(std::string name, std::string value)
    {
        headers.emplace_back(std::move(name), std::move(value));
    }
};

// What a route does with a request whose body it reads: it takes the body's pieces as they come
// (false when it wants no more of it), then replies. `bodyStatus` is 0 for a body read whole, or
// the status of the limit it broke (408, 413).
//
// take() runs on the engine's threads and must never block: work that may (a file write) is
// left for flush(), which runs on a worker, with the connection waiting, before the next piece
// is taken. finish(0) runs on a worker too; finish with a broken limit runs on the engine's
// thread and only lets go of what the handler holds.
class BodyHandler
{
public:
    virtual ~BodyHandler() = default;
    virtual bool take(std::string_view piece) = 0;
    virtual bool wantsFlush() const { return false; }
    virtual void flush() {}
    virtual HttpReply finish(int bodyStatus) = 0;
    // Whether finish(0) keeps a core busy for long (a large image's check), so that it runs
    // where such work waits for a core of its own instead of ahead of small checks.
    virtual bool heavyFinish() const { return false; }
};

// A route's answer to a request head: a reply given at once (a body the request has is then
// never read, and the connection ends after the reply), or a handler of the body. The router
// runs on a worker, so it may read the stores.
using Routing = std::variant<HttpReply, std::unique_ptr<BodyHandler>>;
using Router = std::function<Routing(const HttpRequest &request)>;

// The client a request is counted for when workers are shared: the key its stored bytes are
// counted under.
using ClientOf = std::function<std::string(const HttpRequest &request)>;
