// SPDX-License-Identifier: MIT
#pragma once

#include <QImage>

// How a frame's picture was coded: SDR as it is shown, or HDR in BT.2020 colours with the
// perceptual quantizer (SMPTE ST 2084, as HDR10) or hybrid log-gamma (ARIB STD-B67) transfer.
enum class HdrSignal
{
    None,
    Pq,
    Hlg
};

// The conversion to SDR BT.709 takes SDR peak as 203 cd/m2, HDR reference white (as BT.2408
// recommends), and shows that white at 78 % of SDR peak light, 88 % of its signal: light up to
// about 88 cd/m2 is kept as mastered, and above it the highlights up to sourcePeakNits roll off on
// BT.2390's EETF, so that they keep their detail rather than clip.
inline constexpr double sdrPeakNits = 203;
inline constexpr double sourcePeakNits = 1000;

// Display light in cd/m2 of a PQ signal (0..1), and the signal of that light.
double pqNits(double signal);
double pqSignal(double nits);

// Scene light (0..1) of an HLG signal (0..1), and the display light in cd/m2 of a grey of that
// scene light on a display of sourcePeakNits (the OOTF with its gamma of 1.2).
double hlgSceneLight(double signal);
double hlgGreyNits(double sceneLight);

// SDR light (0..1 of SDR peak) of HDR display light in cd/m2: BT.2390's EETF in PQ, from
// sourcePeakNits down to sdrPeakNits, then relative to sdrPeakNits.
double sdrLight(double nits);

// BT.709's signal (0..1) of SDR light (0..1).
double bt709Signal(double light);

// An HDR frame as decoded from ffmpeg's JPEG (RGB32 or ARGB32 holding the BT.2020 R'G'B' signal;
// other formats are converted to RGB32 first) turned in place into SDR BT.709: each channel to
// linear light, BT.2020 primaries to BT.709's with colours outside its gamut brought in softly
// (ACES's gamut compression, so that no hue flips), the brightest channel tone-mapped with
// sdrLight and the others kept in proportion, then the BT.709 signal. Nothing for HdrSignal::None.
void convertToSdr(QImage &frame, HdrSignal signal);
