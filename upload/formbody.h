// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

// A new random boundary: the 36-character lowercase UUID text without braces.
QString makeBoundary();

// The multipart/form-data body of one image upload: "file_0" carries the image, then the empty
// "file_1" slot and the fields uptype, maxId, url and maxNumber.
QByteArray buildFormBody(const QString &boundary, const QByteArray &data, const QString &uploadName,
                         const QString &mimeType);

// The Content-Type header value that goes with a body made with this boundary.
QByteArray formContentType(const QString &boundary);
