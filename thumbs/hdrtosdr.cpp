// SPDX-License-Identifier: MIT
#include "hdrtosdr.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// SMPTE ST 2084's constants, shared by the curve and its inverse.
namespace pq {
constexpr double m1 = 2610.0 / 16384;
constexpr double m2 = 2523.0 / 4096 * 128;
constexpr double c1 = 3424.0 / 4096;
constexpr double c2 = 2413.0 / 4096 * 32;
constexpr double c3 = 2392.0 / 4096 * 32;
} // namespace pq

} // namespace

double pqNits(double signal)
{
    using namespace pq;
    const double p = std::pow(std::clamp(signal, 0.0, 1.0), 1 / m2);
    return 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

double pqSignal(double nits)
{
    using namespace pq;
    const double y = std::pow(std::clamp(nits / 10000, 0.0, 1.0), m1);
    return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}

double hlgSceneLight(double signal)
{
    constexpr double a = 0.17883277;
    constexpr double b = 1 - 4 * a;
    const double c = 0.5 - a * std::log(4 * a);
    const double e = std::clamp(signal, 0.0, 1.0);
    return e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
}

double hlgGreyNits(double sceneLight)
{
    constexpr double systemGamma = 1.2;
    return sourcePeakNits * std::pow(std::max(sceneLight, 0.0), systemGamma);
}

double sdrLight(double nits)
{
    const double sourcePeak = pqSignal(sourcePeakNits);
    const double e1 = std::min(pqSignal(nits) / sourcePeak, 1.0);
    const double maxLum = pqSignal(sdrPeakNits) / sourcePeak;
    const double kneeStart = 1.5 * maxLum - 0.5;
    double e2 = e1;
    if (e1 > kneeStart) {
        const double t = (e1 - kneeStart) / (1 - kneeStart);
        const double t2 = t * t;
        const double t3 = t2 * t;
        e2 = (2 * t3 - 3 * t2 + 1) * kneeStart + (t3 - 2 * t2 + t) * (1 - kneeStart) +
             (-2 * t3 + 3 * t2) * maxLum;
    }
    return std::min(pqNits(e2 * sourcePeak) / sdrPeakNits, 1.0);
}

double bt709Signal(double light)
{
    constexpr double alpha = 1.09929682680944;
    constexpr double beta = 0.018053968510807;
    const double l = std::clamp(light, 0.0, 1.0);
    return l < beta ? 4.5 * l : alpha * std::pow(l, 0.45) - (alpha - 1);
}

namespace {

// The curves are looked up, not computed, for every pixel: a 4K frame has eight million. Light
// is in units of 10000 cd/m2, PQ's whole range. Curves of light are indexed by its square root,
// so that the dark end, where the eye tells small steps apart, gets most of the points.
constexpr int curvePoints = 4096;

struct Tables
{
    std::array<float, 256> channelLight{};      // PQ: display light; HLG: scene light
    std::array<float, curvePoints> hlgGain{};   // by the scene's luminance: display per scene light
    std::array<float, curvePoints> toneGain{};  // by the brightest channel: SDR per display light
    std::array<uchar, curvePoints> sdrSignal{}; // by SDR light
};

double curvePoint(int i)
{
    const double root = double(i) / (curvePoints - 1);
    return root * root;
}

int rootIndex(float light)
{
    return int(std::sqrt(std::clamp(light, 0.0f, 1.0f)) * (curvePoints - 1) + 0.5f);
}

Tables makeTables(HdrSignal signal)
{
    Tables tables;
    for (int code = 0; code < 256; ++code) {
        const double e = code / 255.0;
        tables.channelLight[code] =
            float(signal == HdrSignal::Pq ? pqNits(e) / 10000 : hlgSceneLight(e));
    }
    for (int i = 0; i < curvePoints; ++i) {
        const double light = curvePoint(i);
        tables.hlgGain[i] = i == 0 ? 0.0f : float(hlgGreyNits(light) / light / 10000);
        tables.toneGain[i] =
            i == 0 ? float(10000 / sdrPeakNits) : float(sdrLight(light * 10000) / light);
        tables.sdrSignal[i] = uchar(std::lround(255 * bt709Signal(double(i) / (curvePoints - 1))));
    }
    return tables;
}

const Tables &tablesFor(HdrSignal signal)
{
    static const Tables pq = makeTables(HdrSignal::Pq);
    static const Tables hlg = makeTables(HdrSignal::Hlg);
    return signal == HdrSignal::Pq ? pq : hlg;
}

// ACES's reference gamut compression with a power of 1: a channel's distance from the brightest
// one, relative to it, is kept below the threshold and squeezed above it, so that the farthest
// BT.2020 colour (its green, 1.52 away in BT.709) lands just inside.
float compressedChannel(float channel, float brightest)
{
    constexpr float threshold = 0.8f;
    constexpr float limit = 1.55f;
    constexpr float scale = (limit - threshold) / ((limit - threshold) / (1 - threshold) - 1);
    // Most pixels lie well inside: they are told apart without a division.
    if (channel >= brightest * (1 - threshold))
        return channel;
    const float beyond = (brightest - channel) / brightest - threshold;
    return brightest * (1 - (threshold + beyond / (1 + beyond / scale)));
}

uchar sdrSignalOf(const Tables &tables, float light)
{
    return tables.sdrSignal[int(std::clamp(light, 0.0f, 1.0f) * (curvePoints - 1) + 0.5f)];
}

} // namespace

void convertToSdr(QImage &frame, HdrSignal signal)
{
    if (signal == HdrSignal::None || frame.isNull())
        return;
    if (frame.format() != QImage::Format_RGB32 && frame.format() != QImage::Format_ARGB32)
        frame.convertTo(QImage::Format_RGB32);
    const Tables &tables = tablesFor(signal);
    const bool hlg = signal == HdrSignal::Hlg;
    for (int y = 0; y < frame.height(); ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(frame.scanLine(y));
        for (int x = 0; x < frame.width(); ++x) {
            const QRgb pixel = line[x];
            float r = tables.channelLight[qRed(pixel)];
            float g = tables.channelLight[qGreen(pixel)];
            float b = tables.channelLight[qBlue(pixel)];
            if (hlg) {
                const float gain =
                    tables.hlgGain[rootIndex(0.2627f * r + 0.6780f * g + 0.0593f * b)];
                r *= gain;
                g *= gain;
                b *= gain;
            }
            float r709 = 1.660491f * r - 0.587641f * g - 0.072850f * b;
            float g709 = -0.124550f * r + 1.132900f * g - 0.008349f * b;
            float b709 = -0.018151f * r - 0.100579f * g + 1.118730f * b;
            const float brightest = std::max({r709, g709, b709});
            if (brightest <= 0) {
                line[x] = qRgba(0, 0, 0, qAlpha(pixel));
                continue;
            }
            const float gain = tables.toneGain[rootIndex(brightest)];
            r709 = compressedChannel(r709, brightest) * gain;
            g709 = compressedChannel(g709, brightest) * gain;
            b709 = compressedChannel(b709, brightest) * gain;
            line[x] = qRgba(sdrSignalOf(tables, r709), sdrSignalOf(tables, g709),
                            sdrSignalOf(tables, b709), qAlpha(pixel));
        }
    }
}
