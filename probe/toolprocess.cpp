// SPDX-License-Identifier: MIT
#include "toolprocess.h"

#include <QEventLoop>

ToolProcess::ToolProcess(const QString &program, const QStringList &arguments, ToolChannel channel,
                         int timeoutMs)
    : m_program(program), m_arguments(arguments), m_channel(channel), m_timeoutMs(timeoutMs)
{
    m_limit.setSingleShot(true);
    connect(&m_limit, &QTimer::timeout, this, [this] {
        const bool started = m_process.state() == QProcess::Running;
        killAndReap();
        end(started ? ToolOutcome::TimedOut : ToolOutcome::NotStarted);
    });
    // The finish limit counts from the moment the tool runs: a slow start does not eat into it.
    connect(&m_process, &QProcess::started, this, [this] { m_limit.start(m_timeoutMs); });
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            end(ToolOutcome::NotStarted);
    });
    // A crash counts as an end like any other: what the tool wrote is still read.
    connect(&m_process, &QProcess::finished, this, [this] {
        if (isDone())
            return;
        m_output = m_channel == ToolChannel::StandardOutput ? m_process.readAllStandardOutput()
                                                            : m_process.readAllStandardError();
        end(ToolOutcome::Finished);
    });
}

ToolProcess::~ToolProcess()
{
    killAndReap();
}

void ToolProcess::start()
{
    m_limit.start(m_timeoutMs);
    m_process.start(m_program, m_arguments, QIODevice::ReadWrite);
}

void ToolProcess::stop()
{
    if (isDone())
        return;
    killAndReap();
    end(ToolOutcome::Stopped);
}

void ToolProcess::end(ToolOutcome outcome)
{
    if (isDone())
        return;
    m_limit.stop();
    m_outcome = outcome;
    Q_EMIT done();
}

void ToolProcess::killAndReap()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Its finished signal would report an end that is not the tool's own.
    m_process.disconnect(this);
    m_process.kill();
    // A killed process ends at once; this blocking wait only collects it, so no zombie is left
    // and QProcess writes no warning about a process still running.
    m_process.waitForFinished(m_timeoutMs);
}

ToolOutcome awaitTool(ToolProcess &tool, const RunCancel &cancel)
{
    if (!tool.isDone()) {
        QEventLoop loop;
        QObject::connect(&tool, &ToolProcess::done, &loop, &QEventLoop::quit);
        waitUnlessCanceled(loop, cancel);
    }
    tool.stop();
    return tool.outcome();
}
