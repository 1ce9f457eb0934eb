// SPDX-License-Identifier: MIT
#include "thumbs/framedecode.h"
#include "thumbs/hdrtosdr.h"

#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>
#include <benchmark/benchmark.h>

namespace {

// Colour bars with some grain, as a 10-bit HDR frame comes out of ffmpeg's JPEG: every code of
// every channel is met, in and out of the BT.709 gamut.
QImage hdrFrame(int width, int height)
{
    QRandomGenerator random(quint32(width * 31 + height));
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int bar = x * 8 / width;
            const int level = 60 + y * 190 / height + int(random.bounded(6));
            line[x] = qRgb(bar & 1 ? level : 20, bar & 2 ? level : 20, bar & 4 ? level : 20);
        }
    }
    return image;
}

void frameSizes(benchmark::internal::Benchmark *benchmark)
{
    benchmark->ArgNames({"h", "signal"});
    for (const int height : {1080, 2160})
        for (const HdrSignal signal : {HdrSignal::Pq, HdrSignal::Hlg})
            benchmark->Args({height, int(signal)});
    benchmark->Unit(benchmark::kMillisecond);
}

// The conversion of one frame to SDR, its tables built beforehand.
void convertFrameToSdr(benchmark::State &state)
{
    const int height = int(state.range(0));
    const QImage source = hdrFrame(height * 16 / 9, height);
    const auto signal = HdrSignal(state.range(1));
    QImage warmUp = source.copy(0, 0, 1, 1);
    convertToSdr(warmUp, signal);
    for (auto _ : state) {
        state.PauseTiming();
        QImage frame = source.copy();
        state.ResumeTiming();
        convertToSdr(frame, signal);
        benchmark::DoNotOptimize(frame.constBits());
    }
}
BENCHMARK(convertFrameToSdr)->Apply(frameSizes);

// What a run spends on one grabbed 1080p frame: its decode alone for SDR (signal:0), and with the
// conversion and the JPEG of its SDR view for HDR10 (signal:1).
void decodeGrabbedFrame(benchmark::State &state)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    hdrFrame(1920, 1080).save(&buffer, "JPG");
    const auto signal = HdrSignal(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeFrame(jpeg, signal));
}
BENCHMARK(decodeGrabbedFrame)->ArgName("signal")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

} // namespace
