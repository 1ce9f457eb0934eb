// SPDX-License-Identifier: MIT
#pragma once

#include "submit/randomgenerator.h"
#include "submit/screenshotcandidates.h"
#include "submit/screenshots.h"

#include <optional>

class FrameGrabs;

// The screenshots drawn before the list of candidates is known to be complete, so that they are
// encoded while the last file's frames are grabbed or its sheet is deflated and uploaded. Each
// draw is made from a copy of the generator: should the list turn out otherwise (a later path
// takes its turn after all, or the file's turn is left out), the picks no longer match it and
// take() draws from the whole list as if no draw had been made ahead.
class ScreenshotsAhead
{
public:
    // After frame `shown` of the last file has been shown: once its first five are in, draws from
    // them and the earlier candidates, encoding from their decoded pixels (frames up to 1080p).
    void frameShown(int shown, const ScreenshotCandidates &earlier, const FrameGrabs &grabs,
                    const RandomGenerator &random);
    // Once the last file's candidates are in the list: draws from it unless that draw was made.
    void lastSheetDrawn(const ScreenshotCandidates &candidates, const RandomGenerator &random);
    // The picks for the candidates as they are, drawn now unless drawn ahead from as many; random
    // moves on as that draw moved it. The list only grows, by the five of each file in turn, so
    // as many candidates are these very ones.
    ScreenshotPicks take(const ScreenshotCandidates &candidates, RandomGenerator &random);

private:
    struct Picks
    {
        ScreenshotPicks picks;
        RandomGenerator random;
    };
    bool drawnFrom(const ScreenshotCandidates &candidates) const;

    std::optional<Picks> m_picks;
};

inline constexpr int screenshotCandidatesPerFile = 5;
