// SPDX-License-Identifier: MIT
#include "hostcheck.h"

#include "base/runcancel.h"

#include <QEventLoop>
#include <QTcpSocket>
#include <QUrl>

// Tries a TCP connection to each distinct host at once, under one shared time limit, and keeps the
// outcome per host. Connection, error and timeout all lead to settle(), which records the first
// outcome and emits done() after the last host. Callers either look at the outcomes so far or wait
// for done() in an event loop.
HostAddress hostAddressOf(const QString &hostAndPort)
{
    // The settings have made sure it is a host[:port]; QUrl takes brackets off an IPv6 address.
    const QUrl url(QStringLiteral("http://") + hostAndPort);
    // Port 80 stands in when none is given: "[::1]:8080" becomes "::1" and 8080, "example.org"
    // keeps its name and gets 80.
    return {url.host(), quint16(url.port(80))};
}

HostCheck::HostCheck(const QStringList &hosts, int timeoutMs)
{
    m_limit.setSingleShot(true);
    connect(&m_limit, &QTimer::timeout, this, [this] {
        for (const std::shared_ptr<Attempt> &attempt : m_attempts) {
            if (!attempt->reached)
                settle(*attempt, UnreachableHost::Why::NoAnswer);
        }
    });
    QStringList distinct = hosts;
    distinct.removeDuplicates();
    for (const QString &host : distinct) {
        auto attempt = std::make_shared<Attempt>();
        attempt->host = host;
        attempt->socket = std::make_unique<QTcpSocket>();
        // The handlers capture a plain pointer: a shared one, held by the connections of the
        // attempt's own socket, would keep the attempt alive in a cycle.
        Attempt *tried = attempt.get();
        connect(tried->socket.get(), &QTcpSocket::connected, this,
                [this, tried] { settle(*tried, std::nullopt); });
        connect(tried->socket.get(), &QTcpSocket::errorOccurred, this,
                [this, tried](QAbstractSocket::SocketError error) {
                    settle(*tried, error == QAbstractSocket::ConnectionRefusedError
                                       ? UnreachableHost::Why::Refused
                                       : UnreachableHost::Why::Failed);
                });
        m_attempts.append(attempt);
        // Counted in full before connecting; otherwise an immediate refusal by the first of two
        // hosts would bring the count to 0 and emit done() too early.
        ++m_pending;
    }
    m_limit.start(timeoutMs);
    // Started only once every attempt is listed: a refusal may be reported at once.
    for (const std::shared_ptr<Attempt> &attempt : std::as_const(m_attempts)) {
        const HostAddress address = hostAddressOf(attempt->host);
        attempt->socket->connectToHost(address.name, address.port);
    }
}

HostCheck::~HostCheck() = default;

void HostCheck::settle(Attempt &attempt, std::optional<UnreachableHost::Why> failure)
{
    if (attempt.reached)
        return;
    attempt.reached = !failure;
    if (failure)
        attempt.why = *failure;
    // Disconnected first, so that signals raised by abort() do not come back into this object.
    attempt.socket->disconnect(this);
    // Closed without a byte sent; a connection not made yet is given up.
    attempt.socket->abort();
    if (--m_pending == 0) {
        m_limit.stop();
        Q_EMIT done();
    }
}

std::optional<UnreachableHost> HostCheck::unreachableSoFar() const
{
    for (const std::shared_ptr<Attempt> &attempt : m_attempts) {
        // Matches settled failures only, so a host still being tried is not reported.
        if (attempt->reached == false)
            return UnreachableHost{attempt->host, attempt->why};
    }
    return std::nullopt;
}

std::optional<UnreachableHost> HostCheck::unreachableHost(const RunCancel &cancel)
{
    // done() is not emitted again after the last host has settled, so waiting for it then would
    // not end.
    if (!isDone()) {
        QEventLoop loop;
        connect(this, &HostCheck::done, &loop, &QEventLoop::quit);
        // A cancel also yields nothing, just as when no host failed, so the caller has to check
        // for the cancel itself.
        if (!waitUnlessCanceled(loop, cancel))
            return std::nullopt;
    }
    return unreachableSoFar();
}
