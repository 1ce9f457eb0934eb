// SPDX-License-Identifier: MIT
#pragma once

#include "randomgenerator.h"
#include "screenshotcandidates.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

class ImgUploader;

// Candidate index for draw r out of n candidates: trunc(r * 2^-15 * (n - 1)).
int candidateIndex(int r, int n);

// The three distinct candidate indexes, in the order they are first drawn; repeated draws are
// skipped. Empty, without drawing, for fewer than four candidates.
QList<int> drawScreenshotIndexes(RandomGenerator &random, int n);

// A candidate's frame bytes decoded and encoded again as JPEG at the writer's default quality,
// widened to its display shape when its pixels are not square; empty when they do not decode.
QByteArray encodeScreenshot(const QByteArray &candidate);

// Uploads three random candidates as scr0.jpg..scr2.jpg and returns their links, empty ones
// included, each empty one after a debug line naming it and why; stops early, with fewer links,
// once an upload has seen a cancel. Uploads nothing for fewer than four candidates.
QStringList uploadScreenshots(const ScreenshotCandidates &screenshotCandidates,
                              ImgUploader &uploader, RandomGenerator &random);
