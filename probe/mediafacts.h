// SPDX-License-Identifier: MIT
#pragma once

#include "tool.h"

#include <QString>

// The arguments of the mediainfo run and of the ffmpeg duration probe.
QStringList mediaReportArguments(const QString &path);
QStringList durationProbeArguments(const QString &path);

// The same two steps on tool runs already started (see FileTools), waiting for them as needed.
StepResult<QString> readMediaReport(ToolProcess &mediainfo, const RunCancel &cancel);
StepResult<float> probeDuration(ToolProcess &probe, const RunCancel &cancel);

// The mediainfo report of the file, or how the run ends: ToolFailed after the debug line,
// Canceled.
StepResult<QString> readMediaReport(const QString &path, const RunCancel &cancel,
                                    int timeoutMs = toolTimeoutMs);

// The play time from the ffmpeg probe, or how the run ends: ToolFailed after the debug line,
// Canceled.
StepResult<float> probeDuration(const QString &path, const RunCancel &cancel,
                                int timeoutMs = toolTimeoutMs);

// Seconds from the first "Duration: hh:mm:ss[.frac]" of the probe text, 0 when there is none.
float parseDuration(const QString &probeText);

// Spacing of the nine frames: (duration - min(120, duration / 10)) / 9, so that the last one lies
// two minutes before the end of a file of twenty minutes or more, and a tenth of the file before
// the end of a shorter one.
double captureIntervalFor(float duration);

// MD5 of the first 10 MiB as 32 lowercase hex digits; empty when the file cannot be opened.
QString fileFingerprint(const QString &path);
