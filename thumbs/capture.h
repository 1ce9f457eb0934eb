// SPDX-License-Identifier: MIT
#pragma once

#include "base/progressstep.h"
#include "base/runend.h"
#include "probe/tool.h"

#include <QByteArray>
#include <QList>
#include <QPixmap>
#include <QSize>

inline constexpr int frameCount = 9;

struct CapturedFrames
{
    QList<QByteArray> jpegs; // what ffmpeg wrote for frame 1..9, kept for the screenshots
    QList<QPixmap> frames;   // the decoded frames; null where the bytes do not decode
    QSize frameSize{-1, -1}; // display size of the last frame that decoded
};

// Time of frame n (1..9).
double captureTime(int n, double captureInterval);

// The seek argument: QString::number(time, 'g', 6), e.g. "386.667", "-13.3333", "3600".
QString seekArgument(double captureTime);

// The progress label shown after frame n has been grabbed.
QString captureLabel(int n, double captureInterval);

// The arguments of the ffmpeg run that grabs frame n.
QStringList grabArguments(int n, double captureInterval, const QString &path);

// True when at least one frame decoded to an image of at least 1 x 1.
bool hasUsableFrame(const CapturedFrames &captured);
