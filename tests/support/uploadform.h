// SPDX-License-Identifier: MIT
#pragma once

#include "httppeer.h"

#include <QByteArray>
#include <QList>
#include <optional>

// One image upload as the image host receives it.
struct ImageUpload
{
    QByteArray boundary;
    QByteArray uploadName;
    QByteArray mimeType;
    QByteArray payload;
};

// The upload read from a request whose Content-Type names the boundary. Nothing unless the
// header is exactly "multipart/form-data; boundary=" + a 36-character lowercase UUID and the body,
// byte for byte, is the six-part form of an image upload with that boundary throughout.
std::optional<ImageUpload> readImageUpload(const QByteArray &contentType, const QByteArray &body);
std::optional<ImageUpload> readImageUpload(const HttpPeer::Request &request);

// The image uploads among a peer's requests, in the order received; one not laid out as the tool
// lays it out reads as an empty upload, so that a test sees it and fails.
QList<ImageUpload> imageUploads(const QList<HttpPeer::Request> &requests);
