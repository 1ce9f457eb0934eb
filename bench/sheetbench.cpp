// SPDX-License-Identifier: MIT
#include "tests/thumbs/shadowreference.h"
#include "thumbs/capture.h"
#include "thumbs/contactsheet.h"
#include "thumbs/pngwriter.h"
#include "thumbs/shadow.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QRandomGenerator>
#include <benchmark/benchmark.h>
#include <chrono>
#include <optional>
#include <thread>

namespace {

// A gradient with some grain, so that the PNG encoder has about as much to do as with a film
// frame. With alpha, every pixel gets a random transparency instead of being opaque.
QImage testFrame(int width, int height, bool withAlpha)
{
    QRandomGenerator random(width * 7919 + height);
    QImage image(width, height, withAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int grain = int(random.bounded(24));
            const int alpha = withAlpha ? int(random.bounded(256)) : 255;
            line[x] = qRgba((x * 255 / width + grain) & 0xff, (y * 255 / height + grain) & 0xff,
                            (128 + grain) & 0xff, alpha);
        }
    }
    return image;
}

void shadowArguments(benchmark::internal::Benchmark *benchmark)
{
    benchmark->ArgNames({"w", "h", "alpha"});
    for (const auto &size : {std::pair{333, 187}, std::pair{249, 9999}})
        for (int withAlpha : {0, 1})
            benchmark->Args({size.first, size.second, withAlpha});
    benchmark->Unit(benchmark::kMillisecond);
}

void shadowFast(benchmark::State &state)
{
    const QImage source = testFrame(int(state.range(0)), int(state.range(1)), state.range(2) != 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(shadowImage(source));
}
BENCHMARK(shadowFast)->Apply(shadowArguments);

void shadowReference(benchmark::State &state)
{
    const QImage source = testFrame(int(state.range(0)), int(state.range(1)), state.range(2) != 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(referenceShadowImage(source));
}
BENCHMARK(shadowReference)->Apply(shadowArguments);

QList<QPixmap> testFrames(QSize frameSize)
{
    const QImage frame = testFrame(frameSize.width(), frameSize.height(), false);
    return QList<QPixmap>(frameCount, QPixmap::fromImage(frame));
}

const ProgressStep goOn = [](int, const QString &) {
    return true;
};

// The PNG writer deflates on several threads: the CPU time of them all, and the time that passes.
void sheetArguments(benchmark::internal::Benchmark *benchmark)
{
    benchmark->ArgNames({"w", "h"})->Args({1920, 1080})->Args({100, 4000});
    benchmark->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}

// The sheet as a run makes it: nine decoded frames drawn, then encoded as PNG.
void sheetDrawAndEncode(benchmark::State &state)
{
    const QSize frameSize(int(state.range(0)), int(state.range(1)));
    const QList<QPixmap> frames = testFrames(frameSize);
    qint64 pngBytes = 0;
    for (auto _ : state) {
        const std::optional<QImage> drawn = drawContactSheet(frames, frameSize, 386.67, goOn);
        pngBytes = encodePng(*drawn).size();
    }
    state.counters["png_bytes"] = double(pngBytes);
}
BENCHMARK(sheetDrawAndEncode)->Apply(sheetArguments);

// Drawing alone, to tell its share from the encoder's.
void sheetDraw(benchmark::State &state)
{
    const QSize frameSize(int(state.range(0)), int(state.range(1)));
    const QList<QPixmap> frames = testFrames(frameSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(drawContactSheet(frames, frameSize, 386.67, goOn));
}
BENCHMARK(sheetDraw)->Apply(sheetArguments);

// The sheet with every frame but the last drawn, and the bands of its PNG that those make final
// deflated: a run's grabs of the last row of cells take longer than these bands.
std::optional<CellByCellSheet> sheetBeforeTheLastFrame(const QList<QPixmap> &frames,
                                                       QSize frameSize)
{
    std::optional<CellByCellSheet> sheet(std::in_place, 386.67);
    for (int n = 1; n < frameCount; ++n)
        sheet->frameArrived(n, frames, frameSize);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return sheet;
}

// What is left to draw once the last grab has ended, for 1080p frames: the whole sheet when it
// is drawn at once (cells:0), the last cell and the rest of the steps when the others were drawn
// as their frames arrived (cells:1).
void sheetDrawnAfterTheLastGrab(benchmark::State &state)
{
    const QSize frameSize(1920, 1080);
    const QList<QPixmap> frames = testFrames(frameSize);
    const bool cellByCell = state.range(0) != 0;
    for (auto _ : state) {
        if (!cellByCell) {
            benchmark::DoNotOptimize(drawContactSheet(frames, frameSize, 386.67, goOn));
            continue;
        }
        state.PauseTiming();
        std::optional<CellByCellSheet> sheet = sheetBeforeTheLastFrame(frames, frameSize);
        state.ResumeTiming();
        sheet->frameArrived(frameCount, frames, frameSize);
        benchmark::DoNotOptimize(sheet->finish(frames, frameSize, goOn));
        state.PauseTiming();
        sheet.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(sheetDrawnAfterTheLastGrab)
    ->ArgName("cells")
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// What is left to draw and deflate of the 1080p sheet once the last grab has ended: the whole
// sheet drawn and deflated (cells:0), or only the last cell and the last row of cells' band, the
// others drawn and deflated as their frames arrived (cells:1).
void sheetPngAfterTheLastGrab(benchmark::State &state)
{
    const QSize frameSize(1920, 1080);
    const QList<QPixmap> frames = testFrames(frameSize);
    const bool cellByCell = state.range(0) != 0;
    for (auto _ : state) {
        if (!cellByCell) {
            benchmark::DoNotOptimize(
                encodePng(*drawContactSheet(frames, frameSize, 386.67, goOn)).size());
            continue;
        }
        state.PauseTiming();
        std::optional<CellByCellSheet> sheet = sheetBeforeTheLastFrame(frames, frameSize);
        state.ResumeTiming();
        sheet->frameArrived(frameCount, frames, frameSize);
        benchmark::DoNotOptimize(sheet->png(*sheet->finish(frames, frameSize, goOn)).size());
    }
}
BENCHMARK(sheetPngAfterTheLastGrab)
    ->ArgName("cells")
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The 1080p sheet's PNG, from QImage::save (parts:0) and from the writer in one band and more.
void pngEncode(benchmark::State &state)
{
    const QSize frameSize(1920, 1080);
    const QImage sheet = *drawContactSheet(testFrames(frameSize), frameSize, 386.67, goOn);
    const int parts = int(state.range(0));
    qint64 pngBytes = 0;
    for (auto _ : state) {
        QByteArray png;
        if (parts == 0) {
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            sheet.save(&buffer, "PNG");
        } else {
            png = encodePng(sheet, parts);
        }
        pngBytes = png.size();
    }
    state.counters["png_bytes"] = double(pngBytes);
}
BENCHMARK(pngEncode)
    ->ArgName("parts")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Drawing needs a GUI application but no screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
