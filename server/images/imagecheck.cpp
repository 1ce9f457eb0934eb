// SPDX-License-Identifier: MIT
#include "server/images/imagecheck.h"

#include "server/images/jpegcheck.h"
#include "server/images/pngcheck.h"

#include <QRegularExpression>
#include <openssl/evp.h>

ImageFormat checkImage(const QByteArray &bytes)
{
    if (isWholePng(bytes))
        return ImageFormat::Png;
    if (isWholeJpeg(bytes))
        return ImageFormat::Jpeg;
    return ImageFormat::Invalid;
}

namespace {

// OpenSSL's SHA-256 uses the processor's SHA instructions where it has them: a megabyte sheet is
// hashed in well under a millisecond instead of seven, on the way to every upload's reply.
QByteArray sha256(const QByteArray &bytes)
{
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), size_t(bytes.size()),
                   reinterpret_cast<unsigned char *>(digest.data()), &length, EVP_sha256(),
                   nullptr) != 1)
        qFatal("SHA-256 is not available");
    digest.truncate(length);
    return digest;
}

} // namespace

QString imageName(const QByteArray &bytes, ImageFormat format)
{
    const char *extension = format == ImageFormat::Png ? ".png" : ".jpg";
    return QString::fromLatin1(sha256(bytes).toHex() + extension);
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
