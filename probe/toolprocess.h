// SPDX-License-Identifier: MIT
#pragma once

#include "base/runcancel.h"
#include "tool.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <optional>

enum class ToolOutcome
{
    Finished,   // ran to its end (whatever its exit code); output() holds the channel
    NotStarted, // could not be started within the start limit
    TimedOut,   // started, but did not end within the finish limit; killed
    Stopped,    // ended from outside by stop(), e.g. on a cancel; killed
};

// One run of an outside tool, waited for through the event loop so that the window stays live.
//
//     ToolProcess grab(u"ffmpeg"_s, arguments, ToolChannel::StandardOutput);
//     grab.start();
//     if (awaitTool(grab, cancel) == ToolOutcome::Finished)
//         use(grab.output());
//
// Several may run at once: start each, then wait for their done() signals in one loop (or call
// awaitTool on each in turn). The tool is found on PATH and gets its arguments as they are,
// never through a shell. Each of the two waits (start, then finish) is bounded by timeoutMs;
// a tool over either limit is killed and reaped. A tool still running when its ToolProcess goes
// is killed and reaped too, so that nothing outlives the run.
class ToolProcess : public QObject
{
    Q_OBJECT

public:
    ToolProcess(const QString &program, const QStringList &arguments, ToolChannel channel,
                int timeoutMs = toolTimeoutMs);
    ~ToolProcess() override;

    void start();
    // Kills and reaps a tool that has not ended yet; its outcome becomes Stopped.
    void stop();

    bool isDone() const { return m_outcome.has_value(); }
    // Only meaningful once done.
    ToolOutcome outcome() const { return m_outcome.value_or(ToolOutcome::Stopped); }
    // The whole of the chosen channel once Finished, empty otherwise.
    QByteArray output() const { return m_output; }

Q_SIGNALS:
    // Emitted once, when the outcome is known.
    void done();

private:
    void end(ToolOutcome outcome);
    void killAndReap();

    QProcess m_process;
    QTimer m_limit;
    QString m_program;
    QStringList m_arguments;
    ToolChannel m_channel;
    int m_timeoutMs;
    std::optional<ToolOutcome> m_outcome;
    QByteArray m_output;
};

// Handles events until the tool is done. When the run is cancelled first, or was already, the
// tool is stopped. Returns the tool's outcome.
ToolOutcome awaitTool(ToolProcess &tool, const RunCancel &cancel);
