// SPDX-License-Identifier: MIT
#include "capture.h"

#include "timestamp.h"

#include <algorithm>
#include <cmath>

// Works out the moment of capture n and builds the ffmpeg arguments that grab one picture there.
// The progress label and the arguments both take their time from captureTime, so they agree.
// grabOptionsFor turns the media report into options, which grabArguments then applies.
double captureTime(int n, double captureInterval)
{
    return n * captureInterval;
}

// Keeps six significant digits, not six decimals: 1234.567 becomes "1234.57".
QString seekArgument(double time)
{
    return QString::number(time, 'g', 6);
}

QString captureLabel(int n, double captureInterval)
{
    return QStringLiteral("Generowanie miniaturki %1/%2 (%3)...")
        .arg(n)
        .arg(frameCount)
        .arg(timestampText(float(captureTime(n, captureInterval))));
}

GrabOptions grabOptionsFor(const ReportFacts &report)
{
    static const QStringList decodedUpToTime = {QStringLiteral("MPEG-TS"), QStringLiteral("BDAV"),
                                                QStringLiteral("MPEG-PS")};
    GrabOptions options;
    options.decodeUpToTime = decodedUpToTime.contains(report.containerFormat);
    const std::optional<int> picture = pictureTrackIndex(report);
    if (!picture)
        return options;
    // A stream is named only where there is a choice; otherwise ffmpeg picks the single one.
    if (report.hasCover || report.videoTracks.size() > 1)
        options.videoStream = picture;
    const QString &transfer = report.videoTracks[*picture].transfer;
    if (transfer == u"PQ")
        options.signal = HdrSignal::Pq;
    else if (transfer == u"HLG")
        options.signal = HdrSignal::Hlg;
    return options;
}

QStringList grabArguments(int n, double captureInterval, const QString &path,
                          const GrabOptions &options)
{
    const double time = captureTime(n, captureInterval);
    QStringList arguments;
    if (options.decodeUpToTime) {
        // Seeks to a whole second ahead of the target, or to 0 near the start. The second -ss,
        // after the input, decodes and drops the rest, so both add up to the time.
        const double ahead = std::max(0.0, std::floor(time - decodeLeadSeconds));
        arguments = {QStringLiteral("-ss"),  seekArgument(ahead),   QStringLiteral("-i"),
                     toolPathArgument(path), QStringLiteral("-ss"), seekArgument(time - ahead)};
    } else {
        arguments = {QStringLiteral("-ss"), seekArgument(time), QStringLiteral("-i"),
                     toolPathArgument(path)};
    }
    // The capital V leaves out attached pictures, so covers do not shift the index.
    if (options.videoStream)
        arguments += {QStringLiteral("-map"), QStringLiteral("0:V:%1").arg(*options.videoStream)};
    return arguments + QStringList{QStringLiteral("-f"),       QStringLiteral("mjpeg"),
                                   QStringLiteral("-vframes"), QStringLiteral("1"),
                                   QStringLiteral("-y"),       QStringLiteral("-an"),
                                   QStringLiteral("pipe:1")};
}

bool hasUsableFrame(const CapturedFrames &captured)
{
    return captured.frameSize.width() >= 1 && captured.frameSize.height() >= 1;
}
