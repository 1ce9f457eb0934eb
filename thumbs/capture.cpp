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
