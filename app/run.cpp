// SPDX-License-Identifier: MIT
#include "run.h"

#include "base/runcancel.h"
#include "fileturn.h"
#include "hostcheck.h"
#include "hostsettings.h"
#include "progresswindow.h"
#include "runboxes.h"
#include "submit/description.h"
#include "submit/screenshots.h"
#include "upload/imguploader.h"

#include <QDateTime>
#include <QFileDialog>
#include <QProgressDialog>
#include <algorithm>
#include <iterator>

QStringList videoFilePatterns()
{
    // Sixteen types in the order the list is known by, then the other common video types:
    // broadcast and camera streams, DVD, Ogg video, DivX, 3D Matroska.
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

// The end of a run that cannot go on; the window goes before the exit code is returned.
int endRun(QProgressDialog &progressWindow, RunEnd end)
{
    progressWindow.close();
    return exitCodeOf(end);
}

// The left-out paths that no box of their own has told the user about.
QList<SkippedPath> untold(const QList<SkippedPath> &skipped)
{
    QList<SkippedPath> left;
    std::copy_if(skipped.cbegin(), skipped.cend(), std::back_inserter(left),
                 [](const SkippedPath &path) { return !path.hasOwnBox; });
    return left;
}

} // namespace

int runOpisgen(const QStringList &inputFiles, RandomGenerator &random, const Settings &settings)
{
    QList<FileRecord> records;
    QProgressDialog progressWindow;
    setUpProgressWindow(progressWindow);
    // Tools are waited for through the event loop, so a cancel can come during the very first one.
    RunCancel cancel;
    wireCancel(progressWindow, cancel);
    const Hosts &hosts = settings.hosts;
    ImgUploader uploader(imageHostUploadUrl(hosts.imageHost), cancel,
                         settings.limits.networkStallSeconds);
    showUploadProgress(progressWindow, uploader, cancel);
    // Tried beside the first file's tools, so that a host that is down is found before any work is
    // uploaded, at no cost when both answer.
    HostCheck hostCheck({hosts.imageHost, hosts.descriptionHost});
    RunTurns run{inputFiles,
                 settings.limits.toolTimeLimitSeconds,
                 progressWindow,
                 cancel,
                 uploader,
                 hostCheck,
                 random,
                 [&progressWindow](int value, const QString &label) {
                     return reportProgress(progressWindow, value, label);
                 },
                 {},
                 {},
                 nullptr};
    QList<SkippedPath> skipped;
    bool delivered = true;

    for (qsizetype index = 0; index < inputFiles.size(); ++index) {
        Turn turn = takeTurn(run, index);
        if (const RunEnd *end = std::get_if<RunEnd>(&turn))
            return endRun(progressWindow, *end);
        if (const SkippedPath *left = std::get_if<SkippedPath>(&turn)) {
            skipped.append(*left);
            continue;
        }
        ProcessedFile processed = std::get<ProcessedFile>(std::move(turn));
        delivered = delivered && processed.complete;
        records.append(std::move(processed.record));
    }

    // With no file processed there is nothing to describe and no frame to pick from, and the
    // user is told what became of each path, unless the box of the one path given said it
    // already. The box comes before the close, which counts as a cancel.
    if (records.isEmpty()) {
        if (progressWindow.wasCanceled())
            return exitCodeOf(RunEnd::Canceled);
        if (inputFiles.size() > 1 || !untold(skipped).isEmpty())
            showNothingProcessedBox(skipped);
        progressWindow.close();
        return exitFailed;
    }
    // A page that lacks a file the user named is not what was asked for.
    if (!skipped.isEmpty())
        delivered = false;

    // As after a sheet upload: a cancel seen by a screenshot upload or by the submission's wait
    // ends the run with no further upload, no page and exit code 1.
    const ScreenshotPicks picks = run.screenshotsAhead.take(run.screenshotCandidates, random);
    const QStringList screenshotLinks = uploadScreenshots(picks, uploader);
    if (uploader.wasCanceled())
        return exitCodeOf(RunEnd::Canceled);
    if (screenshotLinks.contains(QString()))
        delivered = false;

    const Submission submission =
        submitDescription(records, screenshotLinks, descriptionServiceBase(hosts.descriptionHost),
                          cancel, settings.limits.networkStallSeconds);
    if (submission == Submission::Canceled)
        return exitCodeOf(RunEnd::Canceled);
    // A path left out is never passed over in silence, nor told twice.
    if (submission == Submission::Accepted && !untold(skipped).isEmpty())
        showLeftOutBox(untold(skipped));

    progressWindow.close();
    return delivered && submission == Submission::Accepted ? exitDelivered : exitNotDelivered;
}
