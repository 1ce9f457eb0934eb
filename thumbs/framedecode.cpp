// SPDX-License-Identifier: MIT
#include "framedecode.h"

#include "pixelshape.h"

#include <QBuffer>
#include <QImageReader>
#include <cmath>

void allowFramesUpToLargestSide()
{
    // Set once: later calls, while screenshots may be decoding on other threads, write nothing.
    static const bool allowed = [] {
        QImageReader::setAllocationLimit(frameAllocationLimitMiB);
        return true;
    }();
    Q_UNUSED(allowed);
}

QSize heldFrameSize(QSize stored)
{
    const qint64 pixels = qint64(stored.width()) * stored.height();
    if (pixels <= largestFramePixelsHeldWhole)
        return stored;
    const double scale = std::sqrt(double(largestFramePixelsHeldWhole) / double(pixels));
    return QSize(std::max(1, int(std::ceil(stored.width() * scale))),
                 std::max(1, int(std::ceil(stored.height() * scale))));
}

namespace {

QByteArray encodeSdrView(const QImage &frame, const QByteArray &grabbed)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    // Screenshots are encoded once more from it at the writer's default quality: little is lost
    // on the way.
    frame.save(&buffer, "JPG", 95);
    return withJfifPixelAspectOf(jpeg, grabbed);
}

} // namespace

DecodedFrame decodeFrame(const QByteArray &jpeg, HdrSignal signal, FrameUse use)
{
    QBuffer source;
    source.setData(jpeg);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source);
    const QSize stored = reader.size();
    const QSize held = heldFrameSize(stored);
    if (signal == HdrSignal::None && held == stored) {
        // Exactly as the frame was always decoded, so that SDR sheets stay the same to the byte.
        DecodedFrame frame{QPixmap(), jpeg, QSize()};
        frame.pixels.loadFromData(jpeg);
        if (!frame.pixels.isNull())
            frame.stored = frame.pixels.size();
        return frame;
    }
    if (signal == HdrSignal::None) {
        // Decoded straight at the reduced size: libjpeg scales while it decodes.
        reader.setScaledSize(held);
        const QImage image = reader.read();
        if (image.isNull())
            return {QPixmap(), jpeg, QSize()};
        return {QPixmap::fromImage(image), jpeg, stored};
    }
    QImage image = reader.read();
    if (image.isNull())
        return {QPixmap(), jpeg, QSize()};
    convertToSdr(image, signal);
    const QByteArray bytes =
        use == FrameUse::SheetAndScreenshot ? encodeSdrView(image, jpeg) : jpeg;
    if (held != stored)
        image = image.scaled(held, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return {QPixmap::fromImage(std::move(image)), bytes, stored};
}
