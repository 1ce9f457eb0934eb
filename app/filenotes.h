// SPDX-License-Identifier: MIT
#pragma once

#include "thumbs/capture.h"

#include <QList>
#include <QString>
#include <optional>

// Why a given path yielded nothing for the page.
enum class SkipReason
{
    Missing,    // nothing exists there
    Folder,     // a folder, on which no tool is run
    NotRegular, // a pipe, a socket or a device, which no tool or read may touch: it may never end
    LinkLoop,   // a symbolic link that leads back to itself, directly or through others
    Unreadable, // a file this user may not read, on which no tool is run
    Empty,      // a file of no bytes, on which no tool is run
    NoFrames,   // not a single frame could be decoded
    NoDuration, // neither ffmpeg nor the report gives a play time to spread the frames over
    TimedOut,   // one of its tools went over the time limit
};

struct SkippedPath
{
    QString path;
    SkipReason reason;
    int timeLimitSeconds = 0; // the limit a TimedOut path went over
    bool hasOwnBox = false;   // a box of its own already told the user about it
};

// At most this many paths are listed in the box of a run that processed nothing: enough for a
// handful of mistyped names, few enough for the box to fit on a screen.
inline constexpr int listedSkippedPaths = 10;

// A path as the boxes and the log show it: as the user gave it, in the system's separators.
QString shownPath(const QString &path);

// Why the path gets no turn, looked up on the file system; nothing when it is a file to process.
std::optional<SkipReason> skipReasonOf(const QString &path);

// The debug line for a path left out of the page, naming it and why.
QString skippedPathLine(const SkippedPath &skipped);

// The box's list of the paths left out of a run: one line per path with its reason, up to
// listedSkippedPaths lines, then how many more. One more is listed rather than counted.
QString nothingProcessedList(const QList<SkippedPath> &skipped);

// The numbers (1..9) of the frames that did not decode.
QList<int> missingFrames(const CapturedFrames &captured);

// The debug line for a sheet made without some of its frames: how many, and at which seek times,
// each also as the time on its cell.
QString missingFramesLine(const QString &path, const QList<int> &missing, double captureInterval);
