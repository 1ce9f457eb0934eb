// SPDX-License-Identifier: MIT
#include "server/images/imagecheck.h"

#include "server/images/jpegcheck.h"
#include "server/images/pngcheck.h"
#include "server/serverlimits.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <limits>

namespace {

// Identifies images by full PNG and JPEG checks, and estimates from the first bytes alone how
// costly such a check will be. isHeavyCheck tries the PNG header first, then walks the JPEG
// segments, and compares the announced size with one limit. bigEndian does no bounds check, so
// both header readers test the size of the head before calling it. Names come from the content
// hash and carry the format in their extension, from which the content type is later read.
quint32 bigEndian(const QByteArray &bytes, qsizetype at, int size)
{
    quint32 value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | quint8(bytes[at + i]);
    return value;
}

// The bytes a PNG's rows hold as its IHDR announces them, or -1 when `head` is no PNG's start.
qint64 pngDecodedBytes(const QByteArray &head)
{
    // The signature takes 8 bytes and the chunk length 4, so the type is at 12, width at 16,
    // height at 20, depth at 24 and colour type at 25: 26 bytes in all.
    if (!head.startsWith("\x89PNG\r\n\x1a\n") || head.size() < 26 || head.mid(12, 4) != "IHDR")
        return -1;
    const qint64 width = bigEndian(head, 16, 4);
    const qint64 height = bigEndian(head, 20, 4);
    const int depth = quint8(head[24]);
    // Grey and palette images store one sample per pixel.
    int channels = 1;
    switch (quint8(head[25])) {
    case 2:
        channels = 3;
        break;
    case 4:
        channels = 2;
        break;
    case 6:
        channels = 4;
        break;
    default:
        break;
    }
    // Each factor fits in 32 bits, the row in 45; the whole may not fit in 64.
    const qint64 rowBytes = (width * channels * depth + 7) / 8;
    // An overflowing size is reported as the maximum, which still counts as large. The height test
    // also avoids dividing by zero.
    if (height != 0 && rowBytes > std::numeric_limits<qint64>::max() / height)
        return std::numeric_limits<qint64>::max();
    // Rows are rounded up to whole bytes: 10 one-bit grey pixels take (10 + 7) / 8 = 2 bytes, so 4
    // rows take 8.
    return rowBytes * height;
}

// The samples a JPEG's frame header announces; 0 when `head` ends before it, -1 when `head` is
// no JPEG's start.
qint64 jpegSamples(const QByteArray &head)
{
    if (!head.startsWith("\xff\xd8"))
        return -1;
    qsizetype at = 2;
    while (at + 4 <= head.size()) {
        if (quint8(head[at]) != 0xff)
            return -1;
        const quint8 marker = quint8(head[at + 1]);
        // Extra 0xff bytes may pad the space before a marker; step over one and look again.
        if (marker == 0xff) {
            ++at;
            continue;
        }
        // These markers stand alone, with no length field to skip by.
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
            at += 2;
            continue;
        }
        // The excluded codes in this range are not frame headers: 0xc4, for one, holds Huffman
        // tables.
        const bool frame =
            marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            if (at + 10 > head.size())
                return 0;
            // Height is at offset 5, width at 7 and the component count at 9: 1080 x 1920 x 3
            // gives 6220800 samples.
            return qint64(bigEndian(head, at + 5, 2)) * bigEndian(head, at + 7, 2) *
                   quint8(head[at + 9]);
        }
        // Scan data or the end of the image before any frame header leaves nothing to decode.
        if (marker == 0xda || marker == 0xd9)
            return -1;
        // The length counts its own two bytes but not the marker: a length of 16 moves on by 18.
        // Even a length of 0 advances, so the loop ends.
        at += 2 + qsizetype(bigEndian(head, at + 2, 2));
    }
    return 0;
}

} // namespace

ImageFormat checkImage(const QByteArray &bytes)
{
    if (isWholePng(bytes))
        return ImageFormat::Png;
    if (isWholeJpeg(bytes))
        return ImageFormat::Jpeg;
    return ImageFormat::Invalid;
}

bool isHeavyCheck(const QByteArray &head)
{
    const qint64 png = pngDecodedBytes(head);
    if (png >= 0)
        return png > limits::heavyCheckDecodedBytes;
    const qint64 jpeg = jpegSamples(head);
    // A size of 0 means undecided and counts as heavy; -1, for neither format, does not.
    return jpeg == 0 || jpeg > limits::heavyCheckDecodedBytes;
}

QString imageName(const QByteArray &bytes, ImageFormat format)
{
    const QByteArray hash = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    const char *extension = format == ImageFormat::Png ? ".png" : ".jpg";
    return QString::fromLatin1(hash + extension);
}

bool isValidImageName(const QString &name)
{
    // Fits the 64 hex digits of a SHA-256; a name with a slash or a leading dot cannot match.
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f]{64}\\.(png|jpg)\\z"));
    return pattern.match(name).hasMatch();
}

QByteArray imageContentType(const QString &name)
{
    // Anything not ending in ".png" is called JPEG, so the name must have been validated first.
    return name.endsWith(u".png") ? "image/png" : "image/jpeg";
}
