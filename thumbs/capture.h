// SPDX-License-Identifier: MIT
#pragma once

#include "base/progressstep.h"
#include "base/runend.h"
#include "hdrtosdr.h"
#include "probe/mediareport.h"
#include "probe/tool.h"

#include <QByteArray>
#include <QList>
#include <QPixmap>
#include <QSize>
#include <optional>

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

// How ffmpeg is to grab the frames of a file whose report asks for more than a seek: the defaults
// give the arguments every other file gets.
struct GrabOptions
{
    // Seek ahead of the input only to some seconds before the time and decode from there up to
    // it: on MPEG transport and program streams a seek lands on the keyframe after the time.
    bool decodeUpToTime = false;
    // The video stream grabbed, by its place among those that are not attached pictures; nothing
    // leaves the choice to ffmpeg, which takes the largest picture, a cover as well.
    std::optional<int> videoStream;
    // How the frames are coded; HDR ones are shown as SDR (see decodeFrame).
    HdrSignal signal = HdrSignal::None;
    // The first frames, by count, that may become screenshots; only theirs are encoded again as
    // an HDR frame's SDR view (FrameUse).
    int screenshotFrames = frameCount;
};

// How far before the time a grab that decodes up to it seeks: more than the ten seconds between
// keyframes that broadcast and camera streams keep at most.
inline constexpr double decodeLeadSeconds = 12;

// The options the report asks for: decoding up to the time for the formats "MPEG-TS", "BDAV"
// (a transport stream of Blu-ray) and "MPEG-PS"; the picture track named (pictureTrackIndex)
// where the report lists a cover or more than one video track; the HDR signal of the picture
// track's transfer, "PQ" or "HLG".
GrabOptions grabOptionsFor(const ReportFacts &report);

// The arguments of the ffmpeg run that grabs frame n: "-ss" with the time, "-i" and the path,
// the output options; decoding up to the time, "-ss" with the whole seconds at least
// decodeLeadSeconds before it ahead of "-i", "-ss" with the rest after it; with a video stream,
// "-map" "0:V:<its place>" after the input.
QStringList grabArguments(int n, double captureInterval, const QString &path,
                          const GrabOptions &options = {});

// True when at least one frame decoded to an image of at least 1 x 1.
bool hasUsableFrame(const CapturedFrames &captured);
