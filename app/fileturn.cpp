// SPDX-License-Identifier: MIT
#include "fileturn.h"

#include "base/runcancel.h"
#include "base/runreport.h"
#include "probe/mediafacts.h"
#include "runboxes.h"
#include "thumbs/capture.h"
#include "thumbs/contactsheet.h"
#include "thumbs/framegrabs.h"
#include "upload/imguploader.h"

#include <QDebug>
#include <QEventLoop>
#include <QFileInfo>
#include <QProgressDialog>
#include <QTimer>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace {

// A path where nothing exists is skipped without a box, and so are a folder, an empty file and one
// that cannot be read: no tool runs on any of them, neither in its turn nor ahead of it.
bool takesTurn(const QString &path)
{
    return !skipReasonOf(path);
}

// Whether a path after index still takes its turn.
bool laterPathTakesTurn(const QStringList &inputFiles, qsizetype index)
{
    for (qsizetype later = index + 1; later < inputFiles.size(); ++later) {
        if (takesTurn(inputFiles[later]))
            return true;
    }
    return false;
}

SkippedPath leftOut(const SkippedPath &skipped)
{
    qCInfo(runReport).noquote() << skippedPathLine(skipped);
    return skipped;
}

// How a tool's failure ends the turn. One over its time limit leaves out the file; the user is
// told at once only where the path was the run's one: of several, the box at the run's end lists
// every path left out. One that cannot be started would fail on every file: the run ends, and the
// box says which and where.
Turn toolFailed(const RunTurns &run, RunEnd end, const QString &tool, const QString &path)
{
    const bool onlyPath = run.inputFiles.size() == 1;
    if (end == RunEnd::ToolTimedOut) {
        if (onlyPath)
            showFileBox(toolFailureText(tool, run.toolTimeLimitSeconds), path);
        return leftOut({path, SkipReason::TimedOut, run.toolTimeLimitSeconds, onlyPath});
    }
    if (end == RunEnd::ToolFailed)
        showFileBox(toolFailureText(tool, run.toolTimeLimitSeconds), path);
    return end;
}

// An unreachable host ends the run before anything is uploaded.
std::optional<RunEnd> unreachable(RunTurns &run, bool waitForAnswer)
{
    const std::optional<UnreachableHost> host = waitForAnswer
                                                    ? run.hostCheck.unreachableHost(run.cancel)
                                                    : run.hostCheck.unreachableSoFar();
    if (!host)
        return std::nullopt;
    showFileBox(unreachableHostText(*host, hostCheckTimeoutMs / 1000), QString());
    return RunEnd::HostUnreachable;
}

// The fingerprint, read and hashed on a thread of its own while the tools run, so that it takes no
// core from the sheet's deflate. Nothing joins that thread: a turn that ends before it is done
// leaves it to finish alone, so no read can hold up the run. That is safe because the thread owns
// all it touches: its own copy of the path, its own file and hash, and the task's shared result,
// which stays alive while either side holds it. The result is read only by the GUI thread.
class FingerprintAhead
{
public:
    explicit FingerprintAhead(const QString &path)
    {
        std::packaged_task<QString()> task([path] { return fileFingerprint(path); });
        result = task.get_future();
        std::thread(std::move(task)).detach();
    }

    // The fingerprint, waited for through the event loop, so that a cancel ends the wait; nothing
    // once the run is cancelled.
    std::optional<QString> take(const RunCancel &cancel)
    {
        using namespace std::chrono_literals;
        while (result.wait_for(0ms) != std::future_status::ready) {
            QEventLoop loop;
            QTimer::singleShot(20ms, &loop, &QEventLoop::quit);
            if (!waitUnlessCanceled(loop, cancel))
                return std::nullopt;
        }
        return result.get();
    }

private:
    std::future<QString> result;
};

// A frame as a screenshot candidate: empty where it did not decode, so that no screenshot is made
// of it.
QList<QByteArray> screenshotCandidatesOf(const CapturedFrames &captured)
{
    QList<QByteArray> candidates;
    for (int k = 0; k < screenshotCandidatesPerFile; ++k)
        candidates.append(captured.frames[k].isNull() ? QByteArray() : captured.jpegs[k]);
    return candidates;
}

} // namespace

QString turnTitle(const QStringList &inputFiles, qsizetype index)
{
    const QString title = QStringLiteral("Generowanie miniaturek...");
    if (inputFiles.size() == 1)
        return title;
    return QStringLiteral("%1 (%2/%3: %4)")
        .arg(title)
        .arg(index + 1)
        .arg(inputFiles.size())
        .arg(QFileInfo(inputFiles[index]).fileName());
}

Turn takeTurn(RunTurns &run, qsizetype index)
{
    const QString &path = run.inputFiles[index];
    run.progressWindow.setWindowTitle(turnTitle(run.inputFiles, index));
    if (const std::optional<SkipReason> reason = skipReasonOf(path))
        return leftOut({path, *reason});
    const int timeoutMs = run.toolTimeLimitSeconds * 1000;
    const std::unique_ptr<FileTools> tools =
        toolsFor(path, std::move(run.nextFileTools), timeoutMs);
    FingerprintAhead fingerprint(path);
    FileRecord record;
    bool complete = true;

    StepResult<QString> mediaReport = tools->mediaReport(run.cancel);
    if (const RunEnd *end = std::get_if<RunEnd>(&mediaReport))
        return toolFailed(run, *end, QStringLiteral("mediainfo"), path);
    record.mediaReport = std::get<QString>(std::move(mediaReport));

    if (const std::optional<RunEnd> end = tools->awaitDuration(run.cancel))
        return toolFailed(run, *end, QStringLiteral("ffmpeg"), path);
    if (!tools->hasPlayTime())
        return leftOut({path, SkipReason::NoDuration});
    if (const std::optional<RunEnd> end = unreachable(run, false))
        return *end;
    const double captureInterval = tools->frameGrabs().captureInterval();

    // The uploads of the file before have left the bar at 0..100.
    run.progressWindow.setRange(1, frameCount);
    const bool lastTurn = !laterPathTakesTurn(run.inputFiles, index);
    const ProgressStep captureStep = [&](int shown, const QString &label) {
        if (lastTurn)
            run.screenshotsAhead.frameShown(shown, run.screenshotCandidates, tools->frameGrabs(),
                                            run.random);
        return run.report(shown, label);
    };
    StepResult<CapturedFrames> capture =
        captureFrames(tools->frameGrabs(), captureStep, run.cancel);
    if (const RunEnd *end = std::get_if<RunEnd>(&capture))
        return toolFailed(run, *end, QStringLiteral("ffmpeg"), path);
    CapturedFrames captured = std::get<CapturedFrames>(std::move(capture));
    CellByCellSheet sheetDrawnAhead = tools->takeSheet();
    run.nextFileTools = startNextFileTools(run.inputFiles, index, takesTurn, timeoutMs);
    if (!hasUsableFrame(captured)) {
        showFileBox(QStringLiteral("Nie mozna utworzyc miniaturek!"), path);
        // Nothing of a file without a single frame is worth uploading: skip it.
        return leftOut({path, SkipReason::NoFrames, 0, true});
    }
    // The sheet goes out with blank cells all the same, but the run does not count as done as
    // asked.
    if (const QList<int> missing = missingFrames(captured); !missing.isEmpty()) {
        qCInfo(runReport).noquote() << missingFramesLine(path, missing, captureInterval);
        complete = false;
    }

    run.screenshotCandidates.append(screenshotCandidatesOf(captured));
    // The frames are released as soon as the sheet is drawn, and the sheet once deflated, so that
    // they share the memory with the next file's frames, which arrive meanwhile.
    std::optional<QImage> sheet =
        sheetDrawnAhead.finish(captured.frames, captured.frameSize, run.report);
    captured = {};
    if (!sheet)
        return RunEnd::Canceled;
    if (lastTurn)
        run.screenshotsAhead.lastSheetDrawn(run.screenshotCandidates, run.random);
    const QByteArray sheetPng = sheetDrawnAhead.png(*std::exchange(sheet, std::nullopt));

    if (const std::optional<RunEnd> end = unreachable(run, true))
        return *end;
    const std::optional<QString> fingerprintTaken = fingerprint.take(run.cancel);
    if (!fingerprintTaken)
        return RunEnd::Canceled;
    record.fingerprint = *fingerprintTaken;
    // A sheet that could not be encoded is not sent: an empty image would only be refused, and
    // the line would blame the host for it.
    if (sheetPng.isEmpty()) {
        qCInfo(runReport).noquote()
            << QStringLiteral("No link for thumbs.png of %1: the sheet could not be "
                              "encoded as PNG")
                   .arg(path);
        complete = false;
    } else {
        record.sheetLink =
            run.uploader.upload(sheetPng, QStringLiteral("thumbs.png"), QStringLiteral("image/png"),
                                QStringLiteral("Wysylanie miniaturek..."));
        // A cancel during an upload only ends its wait; it must still end the run, or a cancelled
        // run would go on and be reported as a success.
        if (run.uploader.wasCanceled())
            return RunEnd::Canceled;
        if (record.sheetLink.isEmpty()) {
            qCInfo(runReport).noquote() << QStringLiteral("No link for thumbs.png of %1: %2")
                                               .arg(path, run.uploader.lastFailure());
            complete = false;
        }
    }
    record.fileName = QFileInfo(path).fileName();
    return ProcessedFile{record, complete};
}
