// SPDX-License-Identifier: MIT
#include "capture.h"

#include "pixelaspect.h"
#include "timestamp.h"

#include <QDebug>

double captureTime(int n, double captureInterval)
{
    return n * captureInterval;
}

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

StepResult<CapturedFrames> captureFrames(const QString &path, double captureInterval,
                                         const ProgressStep &afterFrame, int timeoutMs)
{
    CapturedFrames captured;
    for (int n = 1; n <= frameCount; ++n) {
        const QStringList arguments{
            QStringLiteral("-ss"),      seekArgument(captureTime(n, captureInterval)),
            QStringLiteral("-i"),       toolPathArgument(path),
            QStringLiteral("-f"),       QStringLiteral("mjpeg"),
            QStringLiteral("-vframes"), QStringLiteral("1"),
            QStringLiteral("-y"),       QStringLiteral("-an"),
            QStringLiteral("pipe:1")};
        const StepResult<QByteArray> grab =
            runTool(QStringLiteral("ffmpeg"), arguments, ToolChannel::StandardOutput, timeoutMs);
        if (const RunEnd *end = std::get_if<RunEnd>(&grab)) {
            if (*end == RunEnd::ToolFailed)
                qDebug("Could not start ffmpeg");
            return *end;
        }
        const QByteArray &jpeg = std::get<QByteArray>(grab);
        QPixmap frame;
        frame.loadFromData(jpeg);
        captured.jpegs.append(jpeg);
        captured.frames.append(frame);
        if (frame.width() >= 1 && frame.height() >= 1)
            captured.frameSize = frameDisplaySize(frame.size(), jpeg);
        if (!afterFrame(n, captureLabel(n, captureInterval)))
            return RunEnd::Canceled;
    }
    return captured;
}

bool hasUsableFrame(const CapturedFrames &captured)
{
    return captured.frameSize.width() >= 1 && captured.frameSize.height() >= 1;
}
