// SPDX-License-Identifier: MIT
#include "mediafacts.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QRegularExpression>

StepResult<QString> readMediaReport(const QString &path, int timeoutMs)
{
    const StepResult<QByteArray> report =
        runTool(QStringLiteral("mediainfo"), {toolPathArgument(path)}, ToolChannel::StandardOutput,
                timeoutMs);
    if (const RunEnd *end = std::get_if<RunEnd>(&report)) {
        if (*end == RunEnd::ToolFailed)
            qDebug("Could not start mediainfo");
        return *end;
    }
    return decodeToolOutput(std::get<QByteArray>(report));
}

StepResult<float> probeDuration(const QString &path, int timeoutMs)
{
    const StepResult<QByteArray> probe =
        runTool(QStringLiteral("ffmpeg"), {QStringLiteral("-i"), toolPathArgument(path)},
                ToolChannel::StandardError, timeoutMs);
    if (const RunEnd *end = std::get_if<RunEnd>(&probe)) {
        if (*end == RunEnd::ToolFailed)
            qDebug("Could not start ffmpeg");
        return *end;
    }
    return parseDuration(decodeToolOutput(std::get<QByteArray>(probe)));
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

double captureIntervalFor(float duration)
{
    const double interval = (double(duration) - 120) / 9;
    // Short files would give the first frame nine times; spread the frames over the whole file.
    if (interval <= 0)
        return double(duration) / 10;
    return interval;
}

QString fileFingerprint(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray head = file.read(10485760);
    file.close();
    return QString::fromLatin1(QCryptographicHash::hash(head, QCryptographicHash::Md5).toHex());
}
