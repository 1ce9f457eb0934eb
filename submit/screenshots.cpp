// SPDX-License-Identifier: MIT
#include "screenshots.h"

#include "thumbs/pixelshape.h"
#include "upload/imguploader.h"

#include <QBuffer>
#include <QDebug>
#include <QPixmap>
#include <cmath>

int candidateIndex(int r, int n)
{
    // 2^-15 scales a 15-bit draw into [0, 1). The factor is n - 1, not n, so the last candidate
    // is never picked; it stays that way so that a seed always picks the same frames.
    return static_cast<int>(std::trunc(r * (1.0 / 32768.0) * (n - 1)));
}

QList<int> drawScreenshotIndexes(RandomGenerator &random, int n)
{
    // Below four candidates there are not three distinct reachable indexes and the draws would
    // never end.
    if (n < 4)
        return {};
    QList<int> taken;
    while (taken.size() < 3) {
        const int index = candidateIndex(random.draw(), n);
        if (!taken.contains(index))
            taken.append(index);
    }
    return taken;
}

QByteArray encodeScreenshot(const QByteArray &candidate)
{
    QPixmap frame;
    frame.loadFromData(candidate);
    // Frames of non-square pixels are sent at the shape they are watched at.
    const QSize shown = frameDisplaySize(frame.size(), candidate);
    if (!frame.isNull() && shown != frame.size())
        frame = frame.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    frame.save(&buffer, "JPG");
    return jpeg;
}

QStringList uploadScreenshots(const ScreenshotCandidates &screenshotCandidates,
                              ImgUploader &uploader, RandomGenerator &random)
{
    QStringList links;
    const QList<int> indexes =
        drawScreenshotIndexes(random, static_cast<int>(screenshotCandidates.size()));
    for (const int index : indexes) {
        const qsizetype k = links.size();
        links.append(uploader.upload(
            encodeScreenshot(screenshotCandidates.at(index)), QStringLiteral("scr%1.jpg").arg(k),
            QStringLiteral("image/jpeg"), QStringLiteral("Wysylanie zrzutu %1/3...").arg(k + 1)));
        // The run ends right after a cancelled upload, so the remaining screenshots are not sent.
        if (uploader.wasCanceled())
            break;
        if (links.constLast().isEmpty())
            qDebug().noquote()
                << QStringLiteral("No link for scr%1.jpg: %2").arg(k).arg(uploader.lastFailure());
    }
    return links;
}
