// SPDX-License-Identifier: MIT
#include "serverprocess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>

// Drives a server binary as a child process and follows its two output streams separately.
// Standard output is read only for the first line, which gives the port, while standard error is
// gathered into a growing log that tests can search. Construction does not wait, so a binary that
// fails to start shows up as -1 from the wait for the port.
ServerProcess::ServerProcess(const QString &binary, const QStringList &arguments)
{
    m_process.start(binary, arguments);
}

ServerProcess::~ServerProcess()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(60000);
}

int ServerProcess::waitUntilListening(int milliseconds)
{
    // The pattern is anchored at the start, so the very first line must be the announcement; one
    // ending in ":40123" gives 40123.
    static const QRegularExpression ready(
        QStringLiteral("^opisgen-server listening on http://[^:]+:(\\d+)\\n"));
    const QDeadlineTimer deadline(milliseconds);
    QByteArray out;
    while (!out.contains('\n')) {
        if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
            return -1;
        m_process.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000)));
        out += m_process.readAllStandardOutput();
    }
    const QRegularExpressionMatch match = ready.match(QString::fromLatin1(out));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

QByteArray ServerProcess::log()
{
    // The pipe is read by the event loop, which the test's thread does not otherwise run.
    QCoreApplication::processEvents();
    // Reading empties the process's buffer, so the text is appended to m_log and earlier lines
    // stay searchable.
    m_log += m_process.readAllStandardError();
    return m_log;
}

bool ServerProcess::waitForLog(const QByteArray &text, int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    while (!log().contains(text)) {
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return log().contains(text);
        // This watches standard output, the default read channel, so new log text does not end the
        // wait early; it is a pause of up to 100 ms between looks.
        m_process.waitForReadyRead(100);
    }
    return true;
}
