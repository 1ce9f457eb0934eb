// SPDX-License-Identifier: MIT
#include "imagecheck.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>

// Accepts bytes as an image only if Qt recognises them as PNG or JPEG and can decode them, then
// derives the stored name from their hash and the content type from that name.
ImageFormat checkImage(const QByteArray &bytes)
{
    // QBuffer wants a non-const array; the copy shares the bytes' storage, so this costs little.
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    const QByteArray format = reader.format();
    ImageFormat kind = ImageFormat::Invalid;
    if (format == "png")
        kind = ImageFormat::Png;
    else if (format == "jpeg")
        kind = ImageFormat::Jpeg;
    // Other formats leave here, before the cost of a full decode.
    if (kind == ImageFormat::Invalid)
        return kind;
    // A recognised header is not enough: a truncated or corrupt file must not be stored.
    const QImage image = reader.read();
    return image.isNull() ? ImageFormat::Invalid : kind;
}

QString imageName(const QByteArray &bytes, ImageFormat format)
{
    const QByteArray hash = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    // Any format but Png gets ".jpg", so call this only after a successful check.
    const char *extension = format == ImageFormat::Png ? ".png" : ".jpg";
    return QString::fromLatin1(hash + extension);
}

bool isValidImageName(const QString &name)
{
    // \z matches only at the very end, where $ would also accept a trailing newline.
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f]{64}\\.(png|jpg)\\z"));
    return pattern.match(name).hasMatch();
}

QByteArray imageContentType(const QString &name)
{
    return name.endsWith(u".png") ? "image/png" : "image/jpeg";
}
