// SPDX-License-Identifier: MIT
#include "formbody.h"

#include <QList>
#include <QUuid>

namespace {

// One byte per character, "?" for anything above U+00FF. QString::toLatin1 works per UTF-16
// unit and would write two "?" for a character outside the Basic Multilingual Plane.
QByteArray latin1Bytes(const QString &text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (const uint character : text.toUcs4())
        bytes.append(character <= 0xFF ? static_cast<char>(character) : '?');
    return bytes;
}

struct FormField
{
    QString name;
    QString value;
};

} // namespace

// Each call gives a new boundary, so one result has to go to both buildFormBody and
// formContentType for the header to match the body.
QString makeBoundary()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QByteArray buildFormBody(const QString &boundary, const QByteArray &data, const QString &uploadName,
                         const QString &mimeType)
{
    static const FormField fields[] = {
        {QStringLiteral("file_0"), {}},
        {QStringLiteral("file_1"), {}},
        {QStringLiteral("uptype"), QStringLiteral("file")},
        {QStringLiteral("maxId"), {}},
        {QStringLiteral("url"), {}},
        {QStringLiteral("maxNumber"), QStringLiteral("2")},
    };

    QByteArray body;
    // The extra 1024 bytes leave room for the part headers; a longer body still grows as needed.
    body.reserve(data.size() + 1024);
    for (const FormField &field : fields) {
        // The line is left open here, because a file part adds its filename to it while a plain
        // field ends it.
        body += latin1Bytes(QStringLiteral("--") + boundary +
                            QStringLiteral("\r\nContent-Disposition: form-data; name=\"") +
                            field.name + QStringLiteral("\""));
        if (field.name.contains(QStringLiteral("file_"))) {
            // file_1 goes out as an empty file part; file_0 takes the other branch and carries the
            // data.
            if (field.name.contains(QStringLiteral("file_1"))) {
                body += "; filename=\"\"\r\n";
                body += "Content-Type: application/octet-stream\r\n\r\n";
            } else {
                body += latin1Bytes(QStringLiteral("; filename=\"") + uploadName +
                                    QStringLiteral("\"\r\n"));
                body += latin1Bytes(QStringLiteral("Content-Type: ") + mimeType +
                                    QStringLiteral("\r\n\r\n"));
                // Appended as it is, not through latin1Bytes, so binary content stays intact.
                body += data;
            }
        } else {
            // The first line break ends the header line and the second gives the blank line before
            // the value, which may be empty.
            body += latin1Bytes(QStringLiteral("\r\n\r\n") + field.value);
        }
        // In multipart syntax this line break belongs to the next delimiter, so it adds nothing to
        // the uploaded data.
        body += "\r\n";
    }
    // The trailing "--" marks the end of the last part.
    body += latin1Bytes(QStringLiteral("--") + boundary + QStringLiteral("--\r\n"));
    return body;
}

QByteArray formContentType(const QString &boundary)
{
    return latin1Bytes(QStringLiteral("multipart/form-data; boundary=") + boundary);
}
