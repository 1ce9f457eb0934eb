// SPDX-License-Identifier: MIT
#include "mediafacts.h"

#include "toolprocess.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QStringList mediaReportArguments(const QString &path)
{
    return {toolPathArgument(path)};
}

QStringList durationProbeArguments(const QString &path)
{
    return {QStringLiteral("-i"), toolPathArgument(path)};
}

StepResult<QString> readMediaReport(ToolProcess &mediainfo, const RunCancel &cancel)
{
    const StepResult<QByteArray> report = awaitOutput(mediainfo, cancel);
    if (const RunEnd *end = std::get_if<RunEnd>(&report)) {
        if (*end != RunEnd::Canceled)
            qDebug("Could not start mediainfo");
        return *end;
    }
    return decodeToolOutput(std::get<QByteArray>(report));
}

std::optional<RunEnd> awaitDurationProbe(ToolProcess &probe, const RunCancel &cancel)
{
    const StepResult<QByteArray> probeText = awaitOutput(probe, cancel);
    if (const RunEnd *end = std::get_if<RunEnd>(&probeText)) {
        if (*end != RunEnd::Canceled)
            qDebug("Could not start ffmpeg");
        return *end;
    }
    return std::nullopt;
}

float probedDuration(const ToolProcess &probe)
{
    return parseDuration(decodeToolOutput(probe.output()));
}

float parseDuration(const QString &probeText)
{
    static const QRegularExpression pattern(
        QStringLiteral("Duration: ([0-9]{2}):([0-9]{2}):([0-9]{2})(\\.[0-9]+)?"));
    const QRegularExpressionMatch match = pattern.match(probeText);
    if (!match.hasMatch())
        return 0;
    const int hours = match.capturedView(1).toInt();
    const int minutes = match.capturedView(2).toInt();
    const int seconds = match.capturedView(3).toInt();
    const float fraction = match.capturedView(4).toFloat();
    return float(double(hours * 3600 + minutes * 60 + seconds) + double(fraction));
}

bool probeReadInput(const ToolProcess &probe)
{
    return decodeToolOutput(probe.output()).contains(QStringLiteral("Input #0, "));
}

std::optional<float> frameSpan(float probed, const ReportFacts &report)
{
    float whole = probed;
    if (whole <= 0) {
        if (!report.generalDuration || report.generalDuration->seconds <= 0)
            return std::nullopt;
        whole = float(report.generalDuration->seconds);
    }
    const std::optional<int> picture = pictureTrackIndex(report);
    if (!picture)
        return whole;
    const std::optional<ReportDuration> &video = report.videoTracks[*picture].duration;
    // The report rounds down to its last unit ("1 h 59 min"): only a picture that ends before the
    // file even at the top of that unit is taken to end early.
    if (video && video->seconds > 0 && video->seconds + video->resolution < double(whole) - 1.0)
        return float(video->seconds);
    return whole;
}

double captureIntervalFor(float duration)
{
    // The last frame keeps clear of a film's closing credits, up to two minutes of them, but never
    // more than a tenth of the file: a clip just over two minutes is spread over its whole length,
    // and the step grows with the duration without a jump.
    const double seconds = double(duration);
    return (seconds - std::min(120.0, seconds / 10)) / 9;
}

QString fileFingerprint(const QString &path)
{
    // Opened without waiting, and read only when it is a regular file: opening a pipe that has no
    // writer, or reading one, would wait for ever.
    const int descriptor =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return QString();
    struct stat opened;
    QFile file;
    if (::fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        !file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return QString();
    }
    // The first 10 MiB, hashed a piece at a time: the hash is read while the file's tools run,
    // when frames of this file or the one before are in memory, and must not add 10 MiB to the
    // run's peak.
    QCryptographicHash hash(QCryptographicHash::Md5);
    constexpr qint64 headBytes = 10485760;
    constexpr qint64 pieceBytes = 65536;
    for (qint64 left = headBytes; left > 0;) {
        const QByteArray piece = file.read(std::min(left, pieceBytes));
        if (piece.isEmpty())
            break;
        hash.addData(piece);
        left -= piece.size();
    }
    return QString::fromLatin1(hash.result().toHex());
}
