// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A private PostgreSQL server for a test: Debian's postgresql 15 binaries, a cluster made by
// initdb in a temporary folder, listening on 127.0.0.1 only, on a free port, with its socket in
// that folder. PostgreSQL refuses to run as root, so a test running as root runs it as the
// unprivileged "postgres" account of the package. Stopped when destroyed.
class PostgresServer
{
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    // Why no server can be run on this machine, for a skip message; empty when one can.
    static QString unavailableReason();

    // Makes the cluster on the first call, then starts the server and waits until it accepts
    // connections; false and why when it did not come up.
    bool start(QString *error);
    // Fast shutdown: sessions are ended, committed data kept.
    bool stop();

    int port() const { return m_port; }
    // A connection URL for the test's own account on the given database.
    QString url(const QString &database = QStringLiteral("postgres")) const;
    bool createDatabase(const QString &name, QString *error);

private:
    bool runTool(const QString &tool, const QStringList &arguments, QString *error) const;

    QTemporaryDir m_dir;
    int m_port = 0;
    bool m_initialised = false;
    bool m_running = false;
};
