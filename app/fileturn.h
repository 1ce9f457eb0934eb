// SPDX-License-Identifier: MIT
#pragma once

#include "base/progressstep.h"
#include "base/runend.h"
#include "filenotes.h"
#include "filetools.h"
#include "hostcheck.h"
#include "screenshotsahead.h"
#include "submit/filerecord.h"

#include <QStringList>
#include <memory>
#include <variant>

class ImgUploader;
class QProgressDialog;
class RandomGenerator;
class RunCancel;

// A file that made it onto the page; incomplete when its sheet lacks frames or got no link.
struct ProcessedFile
{
    FileRecord record;
    bool complete = true;
};

// What one path's turn yields: the file's record, the reason it was left out, or the end of the
// whole run (a tool that cannot be started, an unreachable host, a cancel).
using Turn = std::variant<ProcessedFile, SkippedPath, RunEnd>;

// What the turns share over the run: the window and its cancel, the uploads, the host check, the
// candidates so far and the screenshots drawn ahead, and the next file's tools, started while
// this file's sheet is drawn and uploaded.
struct RunTurns
{
    const QStringList &inputFiles;
    int toolTimeLimitSeconds;
    QProgressDialog &progressWindow;
    const RunCancel &cancel;
    ImgUploader &uploader;
    HostCheck &hostCheck;
    RandomGenerator &random;
    ProgressStep report;
    ScreenshotCandidates screenshotCandidates;
    ScreenshotsAhead screenshotsAhead;
    std::unique_ptr<FileTools> nextFileTools;
};

// The turn of inputFiles[index]. A path left out before any tool runs on it takes no time; a tool
// over its limit leaves out this file alone, its tools killed, nothing of it uploaded and none of
// its frames a screenshot candidate. A box is shown where the user must know at once: a file
// without a frame, a tool that cannot be started, a host that cannot be reached.
Turn takeTurn(RunTurns &run, qsizetype index);

// The window's title during the turn of inputFiles[index]: today's title for a single path, else
// with the position and the file's name, "Generowanie miniaturek... (2/5: film.mkv)".
QString turnTitle(const QStringList &inputFiles, qsizetype index);
