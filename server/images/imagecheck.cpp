// SPDX-License-Identifier: MIT
#include "server/images/imagecheck.h"

#include "server/images/jpegcheck.h"
#include "server/images/pngcheck.h"

#include <QCryptographicHash>
#include <QRegularExpression>

ImageFormat checkImage(const QByteArray &bytes)
{
    if (isWholePng(bytes))
        return ImageFormat::Png;
    if (isWholeJpeg(bytes))
        return ImageFormat::Jpeg;
    return ImageFormat::Invalid;
}

QString imageName(const QByteArray &bytes, ImageFormat format)
{
    const QByteArray hash = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    const char *extension = format == ImageFormat::Png ? ".png" : ".jpg";
    return QString::fromLatin1(hash + extension);
}

bool isValidImageName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f]{64}\\.(png|jpg)\\z"));
    return pattern.match(name).hasMatch();
}

QByteArray imageContentType(const QString &name)
{
    return name.endsWith(u".png") ? "image/png" : "image/jpeg";
}
