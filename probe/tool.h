// SPDX-License-Identifier: MIT
#pragma once

#include "base/runend.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class RunCancel;
class ToolProcess;

// Each of the two waits (start, then finish) on an outside tool is bounded by this, unless the
// settings give another limit.
inline constexpr int toolTimeoutMs = 30000;

enum class ToolChannel
{
    StandardOutput,
    StandardError
};

// Waits through the event loop for a tool run already started (see ToolProcess), which may have
// ended already, and returns the whole of its chosen channel; ToolFailed when the tool did not
// start, ToolTimedOut when it did not finish within the limit, Canceled when the run was
// cancelled.
StepResult<QByteArray> awaitOutput(ToolProcess &tool, const RunCancel &cancel);

// The text of a tool's output: cut at the first zero byte, then UTF-8 when the bytes are valid
// UTF-8, else Latin-1.
QString decodeToolOutput(const QByteArray &bytes);

// The path as handed to a tool: a relative path the tool could read as an option ("-...") or as a
// protocol ("x:..." before any "/") gets "./" in front; every other path is passed unchanged.
QString toolPathArgument(const QString &path);
