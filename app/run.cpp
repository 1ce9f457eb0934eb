// SPDX-License-Identifier: MIT
#include "run.h"

#include "filenotes.h"
#include "filetools.h"
#include "hostsettings.h"
#include "probe/filerecord.h"
#include "probe/mediafacts.h"
#include "progresswindow.h"
#include "runboxes.h"
#include "submit/description.h"
#include "submit/screenshots.h"
#include "thumbs/capture.h"
#include "thumbs/contactsheet.h"
#include "upload/imguploader.h"

#include <QDateTime>
#include <QDebug>
#include <QFileDialog>
#include <QFileInfo>
#include <QProgressDialog>
#include <algorithm>
#include <future>
#include <utility>

QStringList videoFilePatterns()
{
    // The first sixteen are those the dialog always offered, in their order; then the common
    // types they lacked (broadcast and camera streams, DVD, Ogg video, DivX, 3D Matroska).
    static const char *const extensions[] = {
        "avi",  "wmv", "mkv", "mp4", "mpg", "mov",  "rmvb", "webm", "flv", "asf",  "m4v", "3gp",
        "mpeg", "rmv", "rm",  "ogg", "ts",  "m2ts", "mts",  "vob",  "ogv", "divx", "mk3d"};
    QStringList lower;
    QStringList upper;
    for (const char *extension : extensions) {
        lower.append(QStringLiteral("*.") + QLatin1String(extension));
        upper.append(lower.constLast().toUpper());
    }
    // Cameras name their files in capitals, and some desktops' dialogs match names case by case.
    return lower + upper;
}

QString fileDialogFilter()
{
    return QStringLiteral("Filmy (%1);;Wszystkie pliki (*)").arg(videoFilePatterns().join(u' '));
}

QStringList chooseInputFiles(const QStringList &arguments)
{
    if (arguments.size() > 1)
        return arguments.mid(1);
    return QFileDialog::getOpenFileNames(nullptr, QStringLiteral("Wybierz pliki"), QString(),
                                         fileDialogFilter());
}

quint32 clockSeed()
{
    return static_cast<quint32>(QDateTime::currentSecsSinceEpoch());
}

namespace {

// A tool that did not start or finish in time ends the run; the user is told which and where,
// before the window goes.
int endRun(QProgressDialog &progressWindow, RunEnd end, const QString &tool, const QString &path)
{
    if (end == RunEnd::ToolFailed)
        showFileBox(QStringLiteral("Nie udalo sie uruchomic programu %1 albo nie skonczyl on "
                                   "pracy w ciagu %2 s.")
                        .arg(tool)
                        .arg(toolTimeoutMs / 1000),
                    path);
    progressWindow.close();
    return exitCodeOf(end);
}

// A path where nothing exists is skipped without a box, and so are a folder, an empty file and one
// that cannot be read: no tool runs on any of them, neither in its turn nor ahead of it.
bool takesTurn(const QString &path)
{
    return !skipReasonOf(path);
}

// The sheet, of which most cells were drawn as their frames arrived. The frames are released as
// soon as it is drawn, and the sheet once deflated, before the upload, so that they share the
// memory with the next file's frames, which arrive meanwhile, for the drawing at most.
std::optional<QImage> drawnSheet(CellByCellSheet &drawnAhead, CapturedFrames captured,
                                 const ProgressStep &report)
{
    return drawnAhead.finish(captured.frames, captured.frameSize, report);
}

constexpr int screenshotCandidatesPerFile = 5;

// A frame as a screenshot candidate: empty where it did not decode, so that no screenshot is made
// of it.
QByteArray candidateOf(const QPixmap &frame, const QByteArray &bytes)
{
    return frame.isNull() ? QByteArray() : bytes;
}

// The first five frames as candidates.
QList<QByteArray> screenshotCandidatesOf(const CapturedFrames &captured)
{
    QList<QByteArray> candidates;
    for (int k = 0; k < screenshotCandidatesPerFile; ++k)
        candidates.append(candidateOf(captured.frames[k], captured.jpegs[k]));
    return candidates;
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

// Screenshots drawn before the list of candidates was known to be complete, and the generator
// after that draw.
struct PicksAhead
{
    ScreenshotPicks picks;
    RandomGenerator random;
};

// Whether the picks were drawn from exactly the candidates there are now.
bool drawnFrom(const std::optional<PicksAhead> &picks, const ScreenshotCandidates &candidates)
{
    return picks && picks->picks.candidateCount == candidates.size();
}

// The largest frames whose screenshots are encoded while the frames of their file are all held:
// three screenshots of 4K frames would add more than a sheet to the run's peak memory.
constexpr qint64 largestFramePixelsEncodedEarly = 1920 * 1088;

// The screenshots drawn from a copy of the generator once the first five frames of the last file
// are in, and encoded from their pixels while its other frames are grabbed; nothing when a draw
// falls on an earlier file's candidate, when none of the five decoded, since a file without a
// single frame is left out, candidates and all, or when the frames are larger than 1080p.
std::optional<PicksAhead> picksOfFirstFrames(const ScreenshotCandidates &earlier,
                                             const FrameGrabs &grabs, RandomGenerator random)
{
    QList<QByteArray> candidates;
    QList<QPixmap> frames;
    for (int n = 1; n <= screenshotCandidatesPerFile; ++n) {
        frames.append(grabs.frame(n));
        candidates.append(candidateOf(frames.constLast(), grabs.frameBytes(n)));
    }
    if (std::all_of(candidates.cbegin(), candidates.cend(),
                    [](const QByteArray &candidate) { return candidate.isEmpty(); }))
        return std::nullopt;
    if (std::any_of(frames.cbegin(), frames.cend(), [](const QPixmap &frame) {
            return qint64(frame.width()) * frame.height() > largestFramePixelsEncodedEarly;
        }))
        return std::nullopt;
    std::optional<ScreenshotPicks> picks =
        pickScreenshotsOfDecoded(earlier, candidates, frames, random);
    if (!picks)
        return std::nullopt;
    return PicksAhead{std::move(*picks), random};
}

} // namespace

int runOpisgen(const QStringList &inputFiles, RandomGenerator &random, const Hosts &hosts)
{
    QList<FileRecord> records;
    QProgressDialog progressWindow(QStringLiteral("Generowanie miniaturek..."),
                                   QStringLiteral("Anuluj"), 1, 9);
    setUpProgressWindow(progressWindow);
    // Tools are waited for through the event loop, so a cancel can come during the very first one.
    RunCancel cancel;
    wireCancel(progressWindow, cancel);
    ImgUploader uploader(&progressWindow, imageHostUploadUrl(hosts.imageHost), cancel);
    ScreenshotCandidates screenshotCandidates;
    std::optional<PicksAhead> screenshotPicks;
    QList<SkippedPath> skipped;
    bool fileBoxShown = false;
    bool delivered = true;

    const ProgressStep report = [&progressWindow](int value, const QString &label) {
        return reportProgress(progressWindow, value, label);
    };
    const QString mediainfo = QStringLiteral("mediainfo");
    const QString ffmpeg = QStringLiteral("ffmpeg");

    // The overlap: the next file's tools run while this file's sheet is drawn and uploaded.
    std::unique_ptr<FileTools> nextFileTools;

    for (qsizetype index = 0; index < inputFiles.size(); ++index) {
        const QString &path = inputFiles[index];
        if (const std::optional<SkipReason> reason = skipReasonOf(path)) {
            skipped.append({path, *reason});
            qDebug().noquote() << skippedPathLine(skipped.constLast());
            continue;
        }
        const QFileInfo fileInfo(path);
        FileRecord record;
        const std::unique_ptr<FileTools> tools = toolsFor(path, std::move(nextFileTools));
        // Read and hashed while the tools run, so that it takes no core from the sheet's deflate.
        std::future<QString> fingerprint = std::async(std::launch::async, fileFingerprint, path);

        StepResult<QString> mediaReport = tools->mediaReport(cancel);
        if (const RunEnd *end = std::get_if<RunEnd>(&mediaReport))
            return endRun(progressWindow, *end, mediainfo, path);
        record.mediaReport = std::get<QString>(std::move(mediaReport));

        const StepResult<float> duration = tools->duration(cancel);
        if (const RunEnd *end = std::get_if<RunEnd>(&duration))
            return endRun(progressWindow, *end, ffmpeg, path);
        const double captureInterval = tools->frameGrabs().captureInterval();

        // The uploads of the file before have left the bar at 0..100.
        progressWindow.setRange(1, frameCount);
        const bool lastTurn = !laterPathTakesTurn(inputFiles, index);
        const ProgressStep captureStep = [&](int shown, const QString &label) {
            if (lastTurn && shown == screenshotCandidatesPerFile)
                screenshotPicks =
                    picksOfFirstFrames(screenshotCandidates, tools->frameGrabs(), random);
            return report(shown, label);
        };
        StepResult<CapturedFrames> capture =
            captureFrames(tools->frameGrabs(), captureStep, cancel);
        if (const RunEnd *end = std::get_if<RunEnd>(&capture))
            return endRun(progressWindow, *end, ffmpeg, path);
        CapturedFrames captured = std::get<CapturedFrames>(std::move(capture));
        CellByCellSheet sheetDrawnAhead = tools->frameGrabs().takeSheet();
        nextFileTools = startNextFileTools(inputFiles, index, takesTurn);
        if (!hasUsableFrame(captured)) {
            showFileBox(QStringLiteral("Nie mozna utworzyc miniaturek!"), path);
            fileBoxShown = true;
            // Nothing of a file without a single frame is worth uploading: skip it.
            skipped.append({path, SkipReason::NoFrames});
            qDebug().noquote() << skippedPathLine(skipped.constLast());
            continue;
        }
        // The sheet goes out with blank cells all the same, but the run does not count as done
        // as asked.
        if (const QList<int> missing = missingFrames(captured); !missing.isEmpty()) {
            qDebug().noquote() << missingFramesLine(path, missing, captureInterval);
            delivered = false;
        }

        screenshotCandidates.append(screenshotCandidatesOf(captured));
        std::optional<QImage> sheet = drawnSheet(sheetDrawnAhead, std::move(captured), report);
        if (!sheet)
            return exitCodeOf(RunEnd::Canceled);
        // Otherwise, with the last file's candidates in and its frames released, the screenshots
        // are drawn and encoded while its sheet is deflated and uploaded. Either way they are
        // drawn from a copy of the generator, so that should a later path take its turn after
        // all, the draw from the whole list is as if this one had not been made.
        if (!drawnFrom(screenshotPicks, screenshotCandidates) &&
            !laterPathTakesTurn(inputFiles, index)) {
            RandomGenerator ahead = random;
            screenshotPicks = PicksAhead{pickScreenshots(screenshotCandidates, ahead), ahead};
        }
        const QByteArray sheetPng = sheetDrawnAhead.png(*std::exchange(sheet, std::nullopt));

        record.fingerprint = fingerprint.get();
        record.sheetLink =
            uploader.upload(sheetPng, QStringLiteral("thumbs.png"), QStringLiteral("image/png"),
                            QStringLiteral("Wysylanie miniaturek..."));
        // A cancel during an upload only ends its wait; it must still end the run, or a
        // cancelled run would go on and be reported as a success.
        if (uploader.wasCanceled())
            return exitCodeOf(RunEnd::Canceled);
        if (record.sheetLink.isEmpty()) {
            qDebug().noquote() << QStringLiteral("No link for thumbs.png of %1: %2")
                                      .arg(path, uploader.lastFailure());
            delivered = false;
        }
        record.fileName = fileInfo.fileName();
        records.append(record);
    }

    // With no file processed there is nothing to describe and no frame to pick from, and the
    // user is told what became of each path, unless the box of the one path given said it
    // already. The box comes before the close, which counts as a cancel.
    if (records.isEmpty()) {
        if (progressWindow.wasCanceled())
            return exitCodeOf(RunEnd::Canceled);
        if (inputFiles.size() > 1 || !fileBoxShown)
            showNothingProcessedBox(skipped);
        progressWindow.close();
        return exitFailed;
    }
    // A page that lacks a file the user named is not what was asked for.
    if (!skipped.isEmpty())
        delivered = false;

    // As after a sheet upload: a cancel seen by a screenshot upload or by the submission's wait
    // ends the run with no further upload, no page and exit code 1.
    if (!drawnFrom(screenshotPicks, screenshotCandidates))
        screenshotPicks = PicksAhead{pickScreenshots(screenshotCandidates, random), random};
    random = screenshotPicks->random;
    const QStringList screenshotLinks = uploadScreenshots(screenshotPicks->picks, uploader);
    if (uploader.wasCanceled())
        return exitCodeOf(RunEnd::Canceled);
    if (screenshotLinks.contains(QString()))
        delivered = false;

    const Submission submission = submitDescription(
        records, screenshotLinks, descriptionServiceBase(hosts.descriptionHost), cancel);
    if (submission == Submission::Canceled)
        return exitCodeOf(RunEnd::Canceled);

    progressWindow.close();
    return delivered && submission == Submission::Accepted ? exitDelivered : exitNotDelivered;
}
