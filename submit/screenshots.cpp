// SPDX-License-Identifier: MIT
#include "screenshots.h"

#include "base/runreport.h"
#include "thumbs/pixelshape.h"
#include "upload/imguploader.h"

#include <QBuffer>
#include <QDebug>
#include <QPixmap>
#include <algorithm>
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

namespace {

// The frame decoded from candidate, encoded as encodeScreenshot does.
QByteArray encodeDecodedScreenshot(QPixmap frame, const QByteArray &candidate)
{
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

} // namespace

QByteArray encodeScreenshot(const QByteArray &candidate)
{
    QPixmap frame;
    frame.loadFromData(candidate);
    return encodeDecodedScreenshot(frame, candidate);
}

namespace {

// Starts encoding a pick once the picks before it are encoded: one after another, in upload
// order, so that no more than one decoded or widened frame is held at a time, which with 4K frames
// would otherwise raise the run's peak memory, and the first to upload is ready first. Nothing
// comes of it where pixmaps cannot be used off the GUI thread, which Qt shows by giving a null
// pixmap; the screenshot is encoded at its upload then.
template <typename Encode> void encodeAfterTheOthers(ScreenshotPicks &picks, Encode encode)
{
    const std::shared_future<std::optional<QByteArray>> before =
        picks.jpegs.isEmpty() ? std::shared_future<std::optional<QByteArray>>()
                              : picks.jpegs.constLast();
    picks.jpegs.append(
        std::async(std::launch::async,
                   [before, encode = std::move(encode)]() -> std::optional<QByteArray> {
                       if (before.valid())
                           before.wait();
                       if (QPixmap(1, 1).isNull())
                           return std::nullopt;
                       return encode();
                   })
            .share());
}

QList<bool> hasFrameOf(const ScreenshotCandidates &screenshotCandidates)
{
    QList<bool> hasFrame;
    for (qsizetype index = 0; index < screenshotCandidates.size(); ++index)
        hasFrame.append(screenshotCandidates.hasFrame(index));
    return hasFrame;
}

} // namespace

ScreenshotPicks pickScreenshots(const ScreenshotCandidates &screenshotCandidates,
                                RandomGenerator &random)
{
    ScreenshotPicks picks;
    picks.candidateCount = screenshotCandidates.size();
    for (const int index : drawScreenshotIndexes(random, hasFrameOf(screenshotCandidates))) {
        picks.candidates.append(screenshotCandidates.at(index));
        encodeAfterTheOthers(picks, [candidate = picks.candidates.constLast()] {
            return encodeScreenshot(candidate);
        });
    }
    return picks;
}

std::optional<ScreenshotPicks> pickScreenshotsOfDecoded(const ScreenshotCandidates &earlier,
                                                        const QList<QByteArray> &candidates,
                                                        const QList<QPixmap> &frames,
                                                        RandomGenerator &random)
{
    QList<bool> hasFrame = hasFrameOf(earlier);
    for (const QByteArray &candidate : candidates)
        hasFrame.append(!candidate.isEmpty());
    const QList<int> indexes = drawScreenshotIndexes(random, hasFrame);
    // Checked before any encoding starts, so that no work is begun for picks that are dropped.
    if (std::any_of(indexes.cbegin(), indexes.cend(),
                    [&earlier](int index) { return index < earlier.size(); }))
        return std::nullopt;
    ScreenshotPicks picks;
    picks.candidateCount = hasFrame.size();
    for (const int index : indexes) {
        const qsizetype own = index - earlier.size();
        picks.candidates.append(candidates[own]);
        encodeAfterTheOthers(picks, [frame = frames[own], candidate = candidates[own]] {
            return encodeDecodedScreenshot(frame, candidate);
        });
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
            qCInfo(runReport).noquote()
                << QStringLiteral("No link for scr%1.jpg: %2").arg(k).arg(uploader.lastFailure());
    }
    if (picks.candidateCount < 4)
        return links;
    // Screenshots for which no decoded frame was left have no link, as after a failed upload.
    while (links.size() < 3) {
        qCInfo(runReport).noquote()
            << QStringLiteral("No link for scr%1.jpg: no other frame could be decoded")
                   .arg(links.size());
        links.append(QString());
    }
    return links;
}
