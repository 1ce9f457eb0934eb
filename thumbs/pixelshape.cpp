// SPDX-License-Identifier: MIT
#include "pixelshape.h"

#include <algorithm>

namespace {

// SOI, then APP0: marker, length, "JFIF\0", version (2), units (1), x density, y density.
constexpr qsizetype app0 = 2;
// Works out to 2 + 4 + 5 + 2 = 13, which puts the two densities at 14..17 and fieldsEnd at 18.
constexpr qsizetype unitsAt = app0 + 4 + 5 + 2;
constexpr qsizetype fieldsEnd = unitsAt + 1 + 4;

bool hasJfifSegment(const QByteArray &jpeg)
{
    // The size is tested first, so callers may read up to byte 17 once this returns true. The
    // length of 5 takes in the zero byte after "JFIF".
    return jpeg.size() >= fieldsEnd && jpeg.startsWith("\xFF\xD8\xFF\xE0") &&
           jpeg.mid(app0 + 4, 5) == QByteArray("JFIF", 5);
}

int bigEndian16(const QByteArray &bytes, qsizetype at)
{
    // Without the casts, a byte from 0x80 up would turn negative where char is signed.
    return (quint8(bytes.at(at)) << 8) | quint8(bytes.at(at + 1));
}

} // namespace

std::optional<QSize> jfifPixelAspect(const QByteArray &jpeg)
{
    if (!hasJfifSegment(jpeg))
        return std::nullopt;
    const int units = quint8(jpeg.at(unitsAt));
    const int x = bigEndian16(jpeg, unitsAt + 1);
    const int y = bigEndian16(jpeg, unitsAt + 3);
    if (units != 0 || x == 0 || y == 0 || x == y)
        return std::nullopt;
    return QSize(x, y);
}

QByteArray withJfifPixelAspectOf(QByteArray jpeg, const QByteArray &from)
{
    // Five bytes replace five, so nothing after them moves.
    if (hasJfifSegment(jpeg) && hasJfifSegment(from))
        jpeg.replace(unitsAt, fieldsEnd - unitsAt, from.mid(unitsAt, fieldsEnd - unitsAt));
    return jpeg;
}

QSize displaySize(QSize stored, QSize pixelAspect)
{
    const qint64 scaled = qint64(stored.width()) * pixelAspect.width();
    // Rounds half up in integers: 5 wide at 3:2 gives (30 + 2) / 4 = 8. The aspect's height must
    // not be zero, which jfifPixelAspect ensures.
    const qint64 rounded = (2 * scaled + pixelAspect.height()) / (2 * qint64(pixelAspect.height()));
    return QSize(int(std::clamp<qint64>(rounded, 1, qint64(1) << 24)), stored.height());
}

QSize frameDisplaySize(QSize stored, const QByteArray &jpeg)
{
    const std::optional<QSize> aspect = jfifPixelAspect(jpeg);
    return aspect ? displaySize(stored, *aspect) : stored;
}
