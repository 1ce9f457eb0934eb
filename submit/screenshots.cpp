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

namespace {

// How many distinct candidates with a frame some draw can reach, counting up to three.
int reachableFrames(const QList<bool> &hasFrame)
{
    const int n = static_cast<int>(hasFrame.size());
    int reachable = 0;
    int previous = -1;
    // The index grows with the draw, so each one is met in a single run of draws.
    for (int r = 0; r <= 32767 && reachable < 3; ++r) {
        const int index = candidateIndex(r, n);
        if (index != previous && hasFrame[index])
            ++reachable;
        previous = index;
    }
    return reachable;
}

} // namespace

QList<int> drawScreenshotIndexes(RandomGenerator &random, const QList<bool> &hasFrame)
{
    const int n = static_cast<int>(hasFrame.size());
    // Below four candidates there are not three distinct reachable indexes and the draws would
    // never end.
    if (n < 4)
        return {};
    // A frame that did not decode counts as taken already; only as many as can still be reached
    // are drawn, so the draws always end.
    const int wanted = reachableFrames(hasFrame);
    QList<int> taken;
    while (taken.size() < wanted) {
        const int index = candidateIndex(random.draw(), n);
        if (hasFrame[index] && !taken.contains(index))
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

namespace {

// As encodeScreenshot, on a thread that is not the GUI thread; nothing where pixmaps cannot be
// used there, which Qt shows by giving a null pixmap.
std::optional<QByteArray> encodeScreenshotOffGuiThread(const QByteArray &candidate)
{
    if (QPixmap(1, 1).isNull())
        return std::nullopt;
    return encodeScreenshot(candidate);
}

} // namespace

ScreenshotPicks pickScreenshots(const ScreenshotCandidates &screenshotCandidates,
                                RandomGenerator &random)
{
    ScreenshotPicks picks;
    picks.candidateCount = screenshotCandidates.size();
    QList<bool> hasFrame;
    for (qsizetype index = 0; index < screenshotCandidates.size(); ++index)
        hasFrame.append(screenshotCandidates.hasFrame(index));
    for (const int index : drawScreenshotIndexes(random, hasFrame)) {
        picks.candidates.append(screenshotCandidates.at(index));
        // One after another, in upload order, so that no more than one decoded frame is held
        // at a time: with 4K frames, three at once would raise the run's peak memory.
        const std::shared_future<std::optional<QByteArray>> before =
            picks.jpegs.isEmpty() ? std::shared_future<std::optional<QByteArray>>()
                                  : picks.jpegs.constLast();
        picks.jpegs.append(
            std::async(std::launch::async, [before, candidate = picks.candidates.constLast()] {
                if (before.valid())
                    before.wait();
                return encodeScreenshotOffGuiThread(candidate);
            }).share());
    }
    return picks;
}

QStringList uploadScreenshots(const ScreenshotPicks &picks, ImgUploader &uploader)
{
    QStringList links;
    for (qsizetype k = 0; k < picks.candidates.size(); ++k) {
        const std::optional<QByteArray> encoded = picks.jpegs[k].get();
        links.append(uploader.upload(encoded ? *encoded : encodeScreenshot(picks.candidates[k]),
                                     QStringLiteral("scr%1.jpg").arg(k),
                                     QStringLiteral("image/jpeg"),
                                     QStringLiteral("Wysylanie zrzutu %1/3...").arg(k + 1)));
        // The run ends right after a cancelled upload, so the remaining screenshots are not sent.
        if (uploader.wasCanceled())
            return links;
        if (links.constLast().isEmpty())
            qDebug().noquote()
                << QStringLiteral("No link for scr%1.jpg: %2").arg(k).arg(uploader.lastFailure());
    }
    if (picks.candidateCount < 4)
        return links;
    // Screenshots for which no decoded frame was left have no link, as after a failed upload.
    while (links.size() < 3) {
        qDebug().noquote() << QStringLiteral(
                                  "No link for scr%1.jpg: no other frame could be decoded")
                                  .arg(links.size());
        links.append(QString());
    }
    return links;
}

QStringList uploadScreenshots(const ScreenshotCandidates &screenshotCandidates,
                              ImgUploader &uploader, RandomGenerator &random)
{
    return uploadScreenshots(pickScreenshots(screenshotCandidates, random), uploader);
}
