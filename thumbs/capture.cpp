// SPDX-License-Identifier: MIT
#include "capture.h"

#include "timestamp.h"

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

QStringList grabArguments(int n, double captureInterval, const QString &path)
{
    return {QStringLiteral("-ss"),      seekArgument(captureTime(n, captureInterval)),
            QStringLiteral("-i"),       toolPathArgument(path),
            QStringLiteral("-f"),       QStringLiteral("mjpeg"),
            QStringLiteral("-vframes"), QStringLiteral("1"),
            QStringLiteral("-y"),       QStringLiteral("-an"),
            QStringLiteral("pipe:1")};
}

bool hasUsableFrame(const CapturedFrames &captured)
{
    return captured.frameSize.width() >= 1 && captured.frameSize.height() >= 1;
}
