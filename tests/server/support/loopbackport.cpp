// SPDX-License-Identifier: MIT
#include "loopbackport.h"

#include <QDeadlineTimer>
#include <QThread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Finds free TCP ports on the loopback interface and waits for a server to come up there, using
// one address builder for both jobs. A caller takes a port, starts its program on it, then polls
// until a connection succeeds.
sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    return address;
}

bool canConnect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

} // namespace

int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 makes the kernel choose a free port, which getsockname reads back; when either call
    // fails the result stays 0.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool waitUntilListening(int port, int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    while (!canConnect(port)) {
        if (deadline.hasExpired())
            return false;
        // A refused connection returns at once, so without the pause this loop would spin.
        QThread::msleep(50);
    }
    return true;
}
