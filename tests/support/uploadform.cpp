// SPDX-License-Identifier: MIT
#include "uploadform.h"

#include <QRegularExpression>

// Takes an upload form apart by rebuilding the fixed bytes around the file and comparing them
// whole. The boundary from the Content-Type header gives the expected start and end of the body,
// and what lies between them is split into name, type and payload. The overload for a Request
// feeds it that header and the body, and imageUploads applies that to each request sent to the
// upload target.
std::optional<ImageUpload> readImageUpload(const QByteArray &contentType, const QByteArray &body)
{
    static const QRegularExpression header(
        QStringLiteral("^multipart/form-data; boundary=([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                       "[0-9a-f]{4}-[0-9a-f]{12})$"));
    const QRegularExpressionMatch match = header.match(QString::fromLatin1(contentType));
    if (!match.hasMatch())
        return std::nullopt;

    ImageUpload upload;
    upload.boundary = match.captured(1).toLatin1();
    const QByteArray delimiter = "--" + upload.boundary + "\r\n";
    const QByteArray head =
        delimiter + "Content-Disposition: form-data; name=\"file_0\"; filename=\"";
    // Starts with the line break that ends the payload, so that break is not counted as payload.
    const QByteArray tail =
        "\r\n" + delimiter +
        "Content-Disposition: form-data; name=\"file_1\"; filename=\"\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n\r\n" +
        delimiter + "Content-Disposition: form-data; name=\"uptype\"\r\n\r\nfile\r\n" + delimiter +
        "Content-Disposition: form-data; name=\"maxId\"\r\n\r\n\r\n" + delimiter +
        "Content-Disposition: form-data; name=\"url\"\r\n\r\n\r\n" + delimiter +
        "Content-Disposition: form-data; name=\"maxNumber\"\r\n\r\n2\r\n--" + upload.boundary +
        "--\r\n";
    if (!body.startsWith(head) || !body.endsWith(tail))
        return std::nullopt;

    const QByteArray typeLine = "\"\r\nContent-Type: ";
    const qsizetype nameEnd = body.indexOf(typeLine, head.size());
    // The type line holds no empty line itself, so the first one after the name ends the part's
    // headers.
    const qsizetype typeEnd = nameEnd < 0 ? -1 : body.indexOf("\r\n\r\n", nameEnd);
    const qsizetype payloadEnd = body.size() - tail.size();
    // The empty line must lie before the tail, which has empty lines of its own. With an empty
    // payload typeEnd + 4 equals payloadEnd, which is accepted.
    if (typeEnd < 0 || typeEnd + 4 > payloadEnd)
        return std::nullopt;
    upload.uploadName = body.mid(head.size(), nameEnd - head.size());
    upload.mimeType = body.mid(nameEnd + typeLine.size(), typeEnd - nameEnd - typeLine.size());
    // Cut by position and not by searching, so line breaks or boundary text inside the payload do
    // no harm.
    upload.payload = body.mid(typeEnd + 4, payloadEnd - typeEnd - 4);
    return upload;
}

std::optional<ImageUpload> readImageUpload(const HttpPeer::Request &request)
{
    return readImageUpload(request.header("Content-Type"), request.body);
}

QList<ImageUpload> imageUploads(const QList<HttpPeer::Request> &requests)
{
    QList<ImageUpload> result;
    for (const HttpPeer::Request &request : requests) {
        // Requests for other targets are left out, but a malformed upload keeps its place in the
        // list.
        if (request.target == "/up.php")
            result.append(readImageUpload(request).value_or(ImageUpload{}));
    }
    return result;
}
