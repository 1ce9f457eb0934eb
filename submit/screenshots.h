// SPDX-License-Identifier: MIT
#pragma once

#include "randomgenerator.h"
#include "screenshotcandidates.h"

#include <QByteArray>
#include <QList>
#include <QPixmap>
#include <QStringList>
#include <future>
#include <optional>

class ImgUploader;

// Candidate index for draw r out of n candidates: trunc(r * 2^-15 * (n - 1)).
int candidateIndex(int r, int n);

// Three distinct indexes of candidates with a frame (hasFrame, one entry per candidate), in the
// order they are first drawn; a draw that repeats an index or meets a candidate without a frame is
// skipped. Fewer when fewer candidates with a frame can be drawn at all; empty, without drawing,
// for fewer than four candidates.
QList<int> drawScreenshotIndexes(RandomGenerator &random, const QList<bool> &hasFrame);

// A candidate's frame bytes decoded and encoded again as JPEG at the writer's default quality,
// widened to its display shape when its pixels are not square; empty when they do not decode.
QByteArray encodeScreenshot(const QByteArray &candidate);

// The screenshots drawn from a list of candidates, encoded in the background one after another,
// in upload order, from the moment they are drawn, so that the encoding runs beside whatever the
// run does until the uploads.
struct ScreenshotPicks
{
    qsizetype candidateCount = 0; // of the list they were drawn from
    QList<QByteArray> candidates; // the drawn candidates' frame bytes, in draw order
    // Each encodeScreenshot of them; nothing where this platform cannot handle pixmaps off its
    // GUI thread, and the screenshot is encoded at its upload instead.
    QList<std::shared_future<std::optional<QByteArray>>> jpegs;
};

// Draws the screenshots as drawScreenshotIndexes does and starts encoding them.
ScreenshotPicks pickScreenshots(const ScreenshotCandidates &screenshotCandidates,
                                RandomGenerator &random);

// Draws as pickScreenshots does from the candidates followed by those of a file whose frames are
// still in memory (their bytes, empty where a frame did not decode, and their decoded pixels),
// and starts encoding the picks from those pixels, so that no frame is decoded again. Nothing
// when a draw falls on an earlier file's candidate: decoding it would hold one more frame beside
// the file's own.
std::optional<ScreenshotPicks> pickScreenshotsOfDecoded(const ScreenshotCandidates &earlier,
                                                        const QList<QByteArray> &candidates,
                                                        const QList<QPixmap> &frames,
                                                        RandomGenerator &random);

// Uploads the picked screenshots as scr0.jpg..scr2.jpg, in draw order, and returns their links,
// empty ones included, each empty one after a debug line naming it and why; a screenshot for
// which no candidate with a frame was left is not uploaded and its link is empty. Stops early,
// with fewer links, once an upload has seen a cancel. Uploads nothing for fewer than four
// candidates.
QStringList uploadScreenshots(const ScreenshotPicks &picks, ImgUploader &uploader);
