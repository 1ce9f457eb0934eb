// SPDX-License-Identifier: MIT
#include "screenshotsahead.h"

#include "thumbs/framegrabs.h"

#include <algorithm>
#include <utility>

namespace {

// The largest frames whose screenshots are encoded while the frames of their file are all held:
// three screenshots of 4K frames would add more than a sheet to the run's peak memory.
constexpr qint64 largestFramePixelsEncodedEarly = 1920 * 1088;

} // namespace

void ScreenshotsAhead::frameShown(int shown, const ScreenshotCandidates &earlier,
                                  const FrameGrabs &grabs, const RandomGenerator &random)
{
    if (shown != screenshotCandidatesPerFile)
        return;
    m_picks.reset();
    QList<QByteArray> candidates;
    QList<QPixmap> frames;
    for (int n = 1; n <= screenshotCandidatesPerFile; ++n) {
        frames.append(grabs.frame(n));
        candidates.append(frames.constLast().isNull() ? QByteArray() : grabs.frameBytes(n));
    }
    // A file without a single frame is left out, candidates and all.
    if (std::all_of(candidates.cbegin(), candidates.cend(),
                    [](const QByteArray &candidate) { return candidate.isEmpty(); }))
        return;
    if (std::any_of(frames.cbegin(), frames.cend(), [](const QPixmap &frame) {
            return qint64(frame.width()) * frame.height() > largestFramePixelsEncodedEarly;
        }))
        return;
    RandomGenerator ahead = random;
    std::optional<ScreenshotPicks> picks =
        pickScreenshotsOfDecoded(earlier, candidates, frames, ahead);
    if (picks)
        m_picks = Picks{std::move(*picks), ahead};
}

void ScreenshotsAhead::lastSheetDrawn(const ScreenshotCandidates &candidates,
                                      const RandomGenerator &random)
{
    if (drawnFrom(candidates))
        return;
    RandomGenerator ahead = random;
    ScreenshotPicks picks = pickScreenshots(candidates, ahead);
    m_picks = Picks{std::move(picks), ahead};
}

ScreenshotPicks ScreenshotsAhead::take(const ScreenshotCandidates &candidates,
                                       RandomGenerator &random)
{
    if (!drawnFrom(candidates))
        return pickScreenshots(candidates, random);
    random = m_picks->random;
    return std::exchange(m_picks, std::nullopt)->picks;
}

bool ScreenshotsAhead::drawnFrom(const ScreenshotCandidates &candidates) const
{
    return m_picks && m_picks->picks.candidateCount == candidates.size();
}
