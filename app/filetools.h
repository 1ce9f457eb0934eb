// SPDX-License-Identifier: MIT
#pragma once

#include "base/runend.h"
#include "probe/toolprocess.h"
#include "thumbs/contactsheet.h"
#include "thumbs/framegrabs.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

// The tool runs of one file in their fixed order: the mediainfo report, then the ffmpeg duration
// probe, each started as soon as the one before it has ended, then the nine frame grabs, several at
// a time (see FrameGrabs), started as soon as the probe has ended. They are driven
// by whatever event loop runs, so the next file's can already go on while this file's sheet is
// drawn and uploaded; the run sequence still takes their results one step at a time, in file order,
// and shows nothing of them before the file's turn. Runs still going when the object goes are
// killed and reaped.
class FileTools : public QObject
{
    Q_OBJECT

public:
    // Each tool run gets timeoutMs to start and as long again to finish.
    explicit FileTools(const QString &path, int timeoutMs = toolTimeoutMs);

    QString path() const { return m_path; }
    // The report, waited for as needed (see readMediaReport).
    StepResult<QString> mediaReport(const RunCancel &cancel);
    // Waits as needed for the duration probe, whose play time the grabs were started with; how
    // the turn ends when it failed (see awaitDurationProbe).
    std::optional<RunEnd> awaitDuration(const RunCancel &cancel);
    // Whether the tools gave a play time, once awaitDuration() found no failure: without one no
    // frame is grabbed.
    bool hasPlayTime() const { return m_grabs != nullptr; }
    // The grabs, started as soon as the probe ended; only once hasPlayTime().
    FrameGrabs &frameGrabs()
    {
        Q_ASSERT_X(m_grabs, "FileTools::frameGrabs", "the play time has not been taken yet");
        return *m_grabs;
    }
    // Moves out the sheet drawn so far, each cell as its frame arrived; only once hasPlayTime().
    CellByCellSheet takeSheet();

private:
    void probeEnded();

    QString m_path;
    int m_timeoutMs;
    ToolProcess m_report;
    ToolProcess m_probe;
    std::unique_ptr<FrameGrabs> m_grabs;
    std::unique_ptr<CellByCellSheet> m_sheet;
};

// The tools of path: those started ahead for it, or else new ones, started now.
std::unique_ptr<FileTools> toolsFor(const QString &path, std::unique_ptr<FileTools> ahead,
                                    int timeoutMs = toolTimeoutMs);

// The tools of the first path after index that takesTurn accepts, started now so that they run
// while the sheet of inputFiles[index] is drawn and uploaded; nothing when there is none, or when
// a build for the tests and benchmarks (OPISGEN_BENCH_SEAMS) was told to run without the overlap
// (OPISGEN_BENCH_NO_OVERLAP set).
std::unique_ptr<FileTools> startNextFileTools(const QStringList &inputFiles, qsizetype index,
                                              bool (*takesTurn)(const QString &),
                                              int timeoutMs = toolTimeoutMs);
