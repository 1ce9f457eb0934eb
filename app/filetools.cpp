// SPDX-License-Identifier: MIT
#include "filetools.h"

#include "probe/mediafacts.h"
#include "probe/tool.h"
#include "screenshotsahead.h"

#include <utility>

FileTools::FileTools(const QString &path, int timeoutMs)
    : m_path(path), m_timeoutMs(timeoutMs),
      m_report(QStringLiteral("mediainfo"), mediaReportArguments(path), ToolChannel::StandardOutput,
               timeoutMs),
      m_probe(QStringLiteral("ffmpeg"), durationProbeArguments(path), ToolChannel::StandardError,
              timeoutMs)
{
    connect(&m_report, &ToolProcess::done, this, [this] {
        if (m_report.outcome() == ToolOutcome::Finished)
            m_probe.start();
    });
    connect(&m_probe, &ToolProcess::done, this, &FileTools::probeEnded);
    m_report.start();
}

StepResult<QString> FileTools::mediaReport(const RunCancel &cancel)
{
    return readMediaReport(m_report, cancel);
}

std::optional<RunEnd> FileTools::awaitDuration(const RunCancel &cancel)
{
    return awaitDurationProbe(m_probe, cancel);
}

void FileTools::probeEnded()
{
    if (m_probe.outcome() != ToolOutcome::Finished)
        return;
    // The one place the play time is read; the run takes the interval from the grabs. The
    // report has ended before the probe started.
    const ReportFacts report = parseMediaReport(decodeToolOutput(m_report.output()));
    const float probed = probedDuration(m_probe);
    const std::optional<float> span = frameSpan(probed, report);
    // A file ffmpeg cannot read at all is grabbed as before: no frame comes of it, and the user
    // is told so. Only media without a play time is left out for the want of one.
    if (!span && probeReadInput(m_probe))
        return;
    const double captureInterval = captureIntervalFor(span.value_or(probed));
    GrabOptions options = grabOptionsFor(report);
    options.screenshotFrames = screenshotCandidatesPerFile;
    m_grabs =
        std::make_unique<FrameGrabs>(m_path, captureInterval, grabWidth(), m_timeoutMs, options);
    // Drawn as the frames arrive, so that little is left to draw once the last one is in.
    m_sheet = std::make_unique<CellByCellSheet>(captureInterval);
    drawAsFramesArrive(*m_grabs, *m_sheet);
    m_grabs->start();
}

CellByCellSheet FileTools::takeSheet()
{
    return std::exchange(*m_sheet, CellByCellSheet(m_grabs->captureInterval()));
}

std::unique_ptr<FileTools> toolsFor(const QString &path, std::unique_ptr<FileTools> ahead,
                                    int timeoutMs)
{
    if (ahead && ahead->path() == path)
        return ahead;
    return std::make_unique<FileTools>(path, timeoutMs);
}

std::unique_ptr<FileTools> startNextFileTools(const QStringList &inputFiles, qsizetype index,
                                              bool (*takesTurn)(const QString &), int timeoutMs)
{
#ifdef OPISGEN_BENCH_SEAMS
    if (qEnvironmentVariableIsSet("OPISGEN_BENCH_NO_OVERLAP"))
        return nullptr;
#endif
    for (qsizetype next = index + 1; next < inputFiles.size(); ++next) {
        if (takesTurn(inputFiles[next]))
            return std::make_unique<FileTools>(inputFiles[next], timeoutMs);
    }
    return nullptr;
}
