// SPDX-License-Identifier: MIT
#pragma once

#include "mediareport.h"
#include "tool.h"

#include <QString>
#include <optional>

// The arguments of the mediainfo run and of the ffmpeg duration probe.
QStringList mediaReportArguments(const QString &path);
QStringList durationProbeArguments(const QString &path);

// The mediainfo report from its run started ahead (see FileTools), waited for as needed, or how
// the run ends: ToolFailed or ToolTimedOut after the debug line, Canceled.
StepResult<QString> readMediaReport(ToolProcess &mediainfo, const RunCancel &cancel);

// Waits as needed for the ffmpeg duration probe started ahead; nothing once it has finished, else
// how the run ends: ToolFailed or ToolTimedOut after the debug line, Canceled.
std::optional<RunEnd> awaitDurationProbe(ToolProcess &probe, const RunCancel &cancel);

// The play time a finished probe found (see parseDuration).
float probedDuration(const ToolProcess &probe);

// Seconds from the first "Duration: hh:mm:ss[.frac]" of the probe text, 0 when there is none.
float parseDuration(const QString &probeText);

// Whether ffmpeg could read the file as media at all: its log names the input ("Input #0, ").
bool probeReadInput(const ToolProcess &probe);

// The play time the nine frames are spread over: ffmpeg's (probedDuration), or the report's
// General duration where ffmpeg gives none (0); the picture track's own (pictureTrackIndex) where
// even its longest reading ends more than a second before that, so that no frame falls after the
// picture. Nothing where neither tool gives a duration (see probeReadInput for the files that are
// grabbed all the same).
std::optional<float> frameSpan(float probed, const ReportFacts &report);

// Spacing of the nine frames: (duration - min(120, duration / 10)) / 9, so that the last one lies
// two minutes before the end of a file of twenty minutes or more, and a tenth of the file before
// the end of a shorter one.
double captureIntervalFor(float duration);

// MD5 of the first 10 MiB as 32 lowercase hex digits; empty when the file cannot be opened or is
// not a regular file. Never waits on a pipe.
QString fileFingerprint(const QString &path);
