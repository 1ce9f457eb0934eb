// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QUrl>
#include <functional>

class QTcpSocket;

// A loopback HTTP/1.1 peer for tests: records every request byte for byte and answers each one
// with the reply that the test chose, or never answers at all.
class HttpPeer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray raw;    // everything received for the request, head and body
        QByteArray method; // e.g. "POST"
        QByteArray target; // e.g. "/up.php"
        QByteArray head;   // request line and header lines, up to and including the empty line
        QByteArray body;

        // The value of the first header of that name (case-insensitive), empty when absent.
        QByteArray header(const QByteArray &name) const;
        // How many headers of that name the request carries.
        int headerCount(const QByteArray &name) const;
    };

    struct Reply
    {
        int status = 200;
        QByteArray reason = "OK";
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        bool stall = false; // keep the connection open and never answer
        // This many bytes of 'x' follow the body, written as the client takes them, so that a
        // reply far larger than the peer's memory can be sent.
        qint64 fillerBytes = 0;
        // When set, the head goes at once and then the body one byte each dripMs.
        int dripMs = 0;
    };

    using Responder = std::function<Reply(const Request &)>;

    explicit HttpPeer(QObject *parent = nullptr);
    ~HttpPeer() override;

    // Listens on the address and port (0: any free port); false when that is not possible.
    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    quint16 port() const;
    QUrl url(const QString &path) const;

    void setReply(const Reply &reply);
    void setResponder(Responder responder);

    const QList<Request> &requests() const { return received; }

    // Handles events until at least count requests have arrived or the time is up.
    bool waitForRequests(int count, int timeoutMs = 30000);

    // Closes every open connection, stalled ones included.
    void dropConnections();
    // How many connections are open: a stalled one stays open until the client closes it.
    int openConnections() const { return static_cast<int>(pending.size()); }

    // A reply page that names link the way the image host does.
    static Reply linkPage(const QByteArray &link);
    // Answers the nth upload to "/up.php" with the link page of "http://127.0.0.1/i/<n>", so
    // that every image gets a link of its own, and anything else with an empty 200.
    static Responder numberedLinks();

Q_SIGNALS:
    void requestReceived();

private:
    void onReadyRead(QTcpSocket *socket);
    void writeFiller(QTcpSocket *socket);
    void drip(QTcpSocket *socket, QByteArray rest, int dripMs);

    QTcpServer server;
    Responder responder;
    QList<Request> received;
    QHash<QTcpSocket *, QByteArray> pending;
    QHash<QTcpSocket *, qint64> fillerLeft;
};
