// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>

// The real opisgen-server binary with the given options; killed when destroyed if still running.
class ServerProcess
{
public:
    ServerProcess(const QString &binary, const QStringList &arguments);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Waits for the line that says it listens and returns its port, or -1 when it ended or
    // did not say so within the time.
    int waitUntilListening(int milliseconds);

    // Everything it wrote to standard error so far: one line per request, and its messages.
    QByteArray log();
    // Waits until its standard error holds the text.
    bool waitForLog(const QByteArray &text, int milliseconds);

    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_log;
};
