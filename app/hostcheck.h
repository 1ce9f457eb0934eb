// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <optional>

class QTcpSocket;
class RunCancel;

// How long a host may take to accept a connection before it counts as unreachable: a host that
// answers at all does so in well under a second, and the check runs beside the first file's tools.
inline constexpr int hostCheckTimeoutMs = 5000;

// The host name and the port of a host[:port] as the settings give it; port 80 when none is given.
struct HostAddress
{
    QString name;
    quint16 port = 80;
};
HostAddress hostAddressOf(const QString &hostAndPort);

// A host that could not be reached, and how: it refused the connection, gave no answer within the
// limit, or failed otherwise (a name that does not resolve, a network that is down).
struct UnreachableHost
{
    enum class Why
    {
        Refused,
        NoAnswer,
        Failed,
    };
    QString host;
    Why why = Why::Failed;
};

// A TCP connection to each of the hosts, tried at once beside whatever the run does, and closed as
// soon as it is made: no byte is sent, so no request reaches either service. Driven by whatever
// event loop runs.
class HostCheck : public QObject
{
    Q_OBJECT

public:
    explicit HostCheck(const QStringList &hosts, int timeoutMs = hostCheckTimeoutMs);
    ~HostCheck() override;

    bool isDone() const { return m_pending == 0; }
    // The first host, in the order given, known not to accept a connection; nothing while every
    // host either did or is still being tried.
    std::optional<UnreachableHost> unreachableSoFar() const;
    // Waits for the hosts still being tried, then the first that could not be reached; nothing
    // when every one could, or when the run was cancelled meanwhile.
    std::optional<UnreachableHost> unreachableHost(const RunCancel &cancel);

Q_SIGNALS:
    void done();

private:
    struct Attempt
    {
        QString host;
        std::unique_ptr<QTcpSocket> socket;
        std::optional<bool> reached;
        UnreachableHost::Why why = UnreachableHost::Why::Failed; // read once reached is false
    };
    // Ends the attempt once: reached when there is no failure, else unreachable for that reason.
    void settle(Attempt &attempt, std::optional<UnreachableHost::Why> failure);

    QList<std::shared_ptr<Attempt>> m_attempts;
    QTimer m_limit;
    int m_pending = 0;
};
