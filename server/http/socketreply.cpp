// SPDX-License-Identifier: MIT
#include "server/http/socketreply.h"

#include <microhttpd.h>
#include <string>
#include <sys/socket.h>

// Joins head and body into one buffer, sends it with a single call and works out from the byte
// count how much of the body went.
WrittenAtOnce writeAtOnce(int socket, const HttpReply &reply)
{
    const auto *body = std::get_if<QByteArray>(&reply.body);
    if (socket < 0 || !body)
        return {};
    const char *reason = MHD_get_reason_phrase_for(unsigned(reply.status));
    std::string wire = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason +
                       "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n";
    for (const auto &[name, value] : reply.headers)
        wire += name + ": " + value + "\r\n";
    wire += "Content-Length: " + std::to_string(body->size()) + "\r\n\r\n";
    const std::size_t headBytes = wire.size();
    wire.append(body->constData(), std::size_t(body->size()));
    // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE, which would end the process by
    // default.
    const ssize_t sent = ::send(socket, wire.data(), wire.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0)
        return {};
    const auto went = std::size_t(sent);
    // With a 200-byte head, 230 bytes sent mean 30 of the body; 150 mean 0, where a plain
    // subtraction would wrap around.
    return {true, went == wire.size(), went > headBytes ? went - headBytes : 0};
}
