// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

// What the server accepts as an image: exactly one PNG or JPEG, recognised and decoded from the
// bytes themselves in bounded memory and time, whatever type or name the client announced.
enum class ImageFormat
{
    Invalid,
    Png,
    Jpeg
};

ImageFormat checkImage(const QByteArray &bytes);

// Whether checking the image that starts with `head` keeps a core busy for long: its header
// announces more than limits::heavyCheckDecodedBytes to decode, or it is a JPEG whose frame
// header lies beyond `head`. Anything else is refused or passed quickly.
bool isHeavyCheck(const QByteArray &head);

// The stored name of an image: the SHA-256 of its bytes in lowercase hex and the extension of
// its decoded format, so the same image always gets the same name.
QString imageName(const QByteArray &bytes, ImageFormat format);

// Whether a requested name is one that imageName can make; nothing else is ever looked up.
bool isValidImageName(const QString &name);

// The Content-Type of a stored image, from its valid name.
QByteArray imageContentType(const QString &name);
