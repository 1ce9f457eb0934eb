// SPDX-License-Identifier: MIT
#include "run.h"

#include "probe/filerecord.h"
#include "probe/mediafacts.h"
#include "progresswindow.h"
#include "submit/description.h"
#include "submit/screenshots.h"
#include "thumbs/capture.h"
#include "thumbs/contactsheet.h"
#include "upload/imguploader.h"

#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>

QStringList chooseInputFiles(const QStringList &arguments)
{
    if (arguments.size() > 1)
        return arguments.mid(1);
    return QFileDialog::getOpenFileNames(
        nullptr, QStringLiteral("Wybierz pliki"), QString(),
        QStringLiteral("Filmy (*.avi *.wmv *.mkv *.mp4 *.mpg *.mov *.rmvb *.webm *.flv *.asf "
                       "*.m4v *.3gp *.mpeg *.rmv *.rm *.ogg)"));
}

quint32 clockSeed()
{
    return static_cast<quint32>(QDateTime::currentSecsSinceEpoch());
}

int runOpisgen(const QStringList &inputFiles, RandomGenerator &random)
{
    QList<FileRecord> records;
    QProgressDialog progressWindow(QStringLiteral("Generowanie miniaturek..."),
                                   QStringLiteral("Anuluj"), 1, 9);
    setUpProgressWindow(progressWindow);
    ImgUploader uploader(&progressWindow);
    QList<QByteArray> screenshotCandidates;

    const ProgressStep report = [&progressWindow](int value, const QString &label) {
        return reportProgress(progressWindow, value, label);
    };
    bool cancelWired = false;

    for (const QString &path : inputFiles) {
        if (!QFile::exists(path))
            continue;
        const QFileInfo fileInfo(path);
        FileRecord record;

        const std::optional<QString> mediaReport = readMediaReport(path);
        if (!mediaReport)
            return exitCodeOf(RunEnd::ToolFailed);
        record.mediaReport = *mediaReport;

        const std::optional<float> duration = probeDuration(path);
        if (!duration)
            return exitCodeOf(RunEnd::ToolFailed);
        const double captureInterval = captureIntervalFor(*duration);

        if (!cancelWired) {
            wireCancel(progressWindow);
            cancelWired = true;
        }

        StepResult<CapturedFrames> capture = captureFrames(path, captureInterval, report);
        if (const RunEnd *end = std::get_if<RunEnd>(&capture))
            return exitCodeOf(*end);
        const CapturedFrames captured = std::get<CapturedFrames>(std::move(capture));
        if (!hasUsableFrame(captured)) {
            QMessageBox::warning(nullptr, QStringLiteral("Blad"),
                                 QStringLiteral("Nie mozna utworzyc miniaturek!"));
            // Nothing of a file without a single frame is worth uploading: skip it.
            continue;
        }

        screenshotCandidates.append(captured.jpegs.first(5));
        const std::optional<QImage> sheet =
            drawContactSheet(captured.frames, captured.frameSize, captureInterval, report);
        if (!sheet)
            return exitCodeOf(RunEnd::Canceled);
        const QByteArray sheetPng = encodePng(*sheet);

        record.fingerprint = fileFingerprint(path);
        record.sheetLink =
            uploader.upload(sheetPng, QStringLiteral("thumbs.png"), QStringLiteral("image/png"),
                            QStringLiteral("Wysylanie miniaturek..."));
        // A cancel during an upload only ends its wait; it must still end the run, or a
        // cancelled run would go on and be reported as a success.
        if (uploader.wasCanceled())
            return exitCodeOf(RunEnd::Canceled);
        record.fileName = fileInfo.fileName();
        records.append(record);
    }

    // With no file processed there is nothing to describe and no frame to pick from.
    if (records.isEmpty()) {
        progressWindow.close();
        return 0;
    }

    // As after a sheet upload: a cancel seen by a screenshot upload or by the submission's wait
    // ends the run with no further upload, no page and exit code 1.
    const QStringList screenshotLinks = uploadScreenshots(screenshotCandidates, uploader, random);
    if (uploader.wasCanceled())
        return exitCodeOf(RunEnd::Canceled);

    if (!submitDescription(records, screenshotLinks, progressWindow))
        return exitCodeOf(RunEnd::Canceled);

    progressWindow.close();
    return 0;
}
