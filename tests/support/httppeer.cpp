// SPDX-License-Identifier: MIT
#include "httppeer.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

// Serves scripted HTTP answers over QTcpServer and keeps every request it has parsed. Bytes from a
// socket gather in pending until a whole request is there; the request is recorded, the responder
// picks a Reply, and the answer goes out at once, byte by byte on a timer, with filler behind it,
// or not at all. All of this runs from Qt signals, so a test has to let events run, for example in
// waitForRequests. The keys of pending also stand for the open connections, while fillerLeft holds
// just the sockets that are still owed filler.
QByteArray HttpPeer::Request::header(const QByteArray &name) const
{
    const QList<QByteArray> lines = head.split('\n');
    // The request line is skipped, as its target may hold a colon too. Splitting at the line feed
    // leaves a carriage return on each line, which trimmed() takes off.
    for (const QByteArray &line : lines.mid(1)) {
        const int colon = line.indexOf(':');
        // A colon at 0 is an empty name and -1 is no colon, as in the empty lines that end the
        // head.
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

int HttpPeer::Request::headerCount(const QByteArray &name) const
{
    int count = 0;
    const QList<QByteArray> lines = head.split('\n');
    for (const QByteArray &line : lines.mid(1)) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            ++count;
    }
    return count;
}

HttpPeer::HttpPeer(QObject *parent)
    : QObject(parent), responder([](const Request &) { return Reply{}; })
{
    connect(&server, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            // The empty buffer makes the connection count as open before its first byte.
            pending.insert(socket, {});
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
            connect(socket, &QTcpSocket::bytesWritten, this,
                    [this, socket] { writeFiller(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                pending.remove(socket);
                fillerLeft.remove(socket);
                // The socket is still emitting the signal here, so it may only be deleted later.
                socket->deleteLater();
            });
        }
    });
}

HttpPeer::~HttpPeer()
{
    // The sockets are children of server, which dies after the two hashes; a socket still open
    // then would run its handler on destroyed hashes.
    dropConnections();
}

bool HttpPeer::listen(const QHostAddress &address, quint16 port)
{
    return server.listen(address, port);
}

quint16 HttpPeer::port() const
{
    return server.serverPort();
}

QUrl HttpPeer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path));
}

void HttpPeer::setReply(const Reply &reply)
{
    responder = [reply](const Request &) {
        return reply;
    };
}

void HttpPeer::setResponder(Responder newResponder)
{
    responder = std::move(newResponder);
}

bool HttpPeer::waitForRequests(int count, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // received only grows, so count means requests since the peer was made, not since this call.
    while (received.size() < count && !deadline.hasExpired()) {
        QEventLoop loop;
        // Ends the inner loop at least every 50 ms, so that the deadline is looked at even when
        // nothing arrives.
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        connect(this, &HttpPeer::requestReceived, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return received.size() >= count;
}

void HttpPeer::dropConnections()
{
    const QList<QTcpSocket *> sockets = pending.keys();
    pending.clear();
    for (QTcpSocket *socket : sockets) {
        // abort() emits disconnected, so the handlers are cut off first and the deletion is asked
        // for here.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

HttpPeer::Reply HttpPeer::linkPage(const QByteArray &link)
{
    Reply reply;
    reply.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/html")));
    reply.body = "<html><body><input type=\"text\" value=\"" + link +
                 "\">\n    Direct link to image</body></html>";
    return reply;
}

HttpPeer::Responder HttpPeer::numberedLinks()
{
    // The counter lives in the lambda, so each call of numberedLinks starts again at 1. Other
    // targets do not advance it.
    return [uploads = 0](const Request &request) mutable {
        if (request.target != "/up.php")
            return Reply{};
        return linkPage("http://127.0.0.1/i/" + QByteArray::number(++uploads));
    };
}

void HttpPeer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = pending[socket];
    buffer += socket->readAll();
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        Request request;
        request.head = buffer.left(headEnd + 4);
        // Without the header this is 0 and the request ends with its head. With headEnd 100 and a
        // length of 20 it is whole at 124 bytes; until then the buffer waits for the next
        // readyRead.
        const qsizetype length = request.header("Content-Length").toLongLong();
        if (buffer.size() < headEnd + 4 + length)
            return;
        request.body = buffer.mid(headEnd + 4, length);
        request.raw = buffer.left(headEnd + 4 + length);
        buffer.remove(0, headEnd + 4 + length);
        const QList<QByteArray> requestLine =
            request.head.left(request.head.indexOf("\r\n")).split(' ');
        // value() gives an empty array where a malformed request line has too few parts.
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        // Recorded before the responder and the signal, so both already find it in requests().
        received.append(request);

        const Reply reply = responder(request);
        Q_EMIT requestReceived();
        if (reply.stall)
            return;
        QByteArray answer =
            "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reply.reason + "\r\n";
        for (const auto &[name, value] : reply.headers)
            answer += name + ": " + value + "\r\n";
        // The length counts the filler too: a body of 10 bytes and 1000 of filler announce 1010.
        answer += "Content-Length: " + QByteArray::number(reply.body.size() + reply.fillerBytes) +
                  "\r\nConnection: close\r\n\r\n";
        if (reply.dripMs > 0) {
            socket->write(answer);
            drip(socket, reply.body, reply.dripMs);
            return;
        }
        socket->write(answer + reply.body);
        if (reply.fillerBytes > 0) {
            // writeFiller looks the socket up here, now and on each later bytesWritten, and closes
            // it after the last piece.
            fillerLeft.insert(socket, reply.fillerBytes);
            writeFiller(socket);
            return;
        }
        // Closes only after the buffered answer has been written out.
        socket->disconnectFromHost();
        return;
    }
}

void HttpPeer::writeFiller(QTcpSocket *socket)
{
    // bytesWritten calls this for every socket, and those without filler have no entry.
    const auto left = fillerLeft.find(socket);
    if (left == fillerLeft.end())
        return;
    // A new piece is added only below 4 pieces (1 MiB) of unwritten data, so under 1.25 MiB is
    // ever queued. The last piece may be shorter: 600 KiB go as 256, 256 and 88.
    constexpr qint64 piece = 256 * 1024;
    // A little ahead of the client, never the whole of it in memory.
    while (*left > 0 && socket->bytesToWrite() < 4 * piece) {
        const qint64 size = std::min(*left, piece);
        socket->write(QByteArray(size, 'x'));
        *left -= size;
    }
    if (*left == 0) {
        fillerLeft.erase(left);
        socket->disconnectFromHost();
    }
}

void HttpPeer::drip(QTcpSocket *socket, QByteArray rest, int dripMs)
{
    // The socket is the timer's context, so deleting it ends the chain. A body of 3 bytes takes
    // four rounds: one for each byte and one to close.
    QTimer::singleShot(dripMs, socket, [this, socket, rest, dripMs] {
        if (rest.isEmpty()) {
            socket->disconnectFromHost();
            return;
        }
        socket->write(rest.first(1));
        drip(socket, rest.mid(1), dripMs);
    });
}
