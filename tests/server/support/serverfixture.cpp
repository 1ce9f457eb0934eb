// SPDX-License-Identifier: MIT
#include "serverfixture.h"

#include <QBuffer>
#include <QPainter>
#include <QRegularExpression>

// Builds the requests and pictures that server tests send, reads the link out of a reply, and
// hosts the service inside the test process. The in-process server opens its stores, binds a port
// and only then serves on a thread of its own, so the test's thread is free to act as client. If
// any of that setup fails no thread is started and the port stays without a positive value, which
// callers can check before sending anything.
QByteArray toolFormBody(const QByteArray &boundary, const QByteArray &data,
                        const QByteArray &uploadName, const QByteArray &mimeType)
{
    const QByteArray delimiter = "--" + boundary + "\r\n";
    QByteArray body;
    body += delimiter + "Content-Disposition: form-data; name=\"file_0\"; filename=\"" +
            uploadName + "\"\r\nContent-Type: " + mimeType + "\r\n\r\n" + data + "\r\n";
    body += delimiter + "Content-Disposition: form-data; name=\"file_1\"; filename=\"\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n\r\n";
    const QList<QPair<QByteArray, QByteArray>> fields = {
        {"uptype", "file"}, {"maxId", ""}, {"url", ""}, {"maxNumber", "2"}};
    for (const auto &[name, value] : fields)
        body += delimiter + "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                value + "\r\n";
    body += "--" + boundary + "--\r\n";
    return body;
}

QImage samplePicture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        // The colours scale with the size: at width 40 the last column has red 39 * 255 / 40 =
        // 248, while at width 30 it has 29 * 255 / 30 = 246.
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, (x + y) % 256));
    }
    return image;
}

QByteArray encodeImage(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray pngWithDelimiterLikeBytes()
{
    QImage image = samplePicture(40, 30);
    // Short enough to be stored as plain text, not compressed.
    image.setText(QStringLiteral("note"), QStringLiteral("\r\n--\r\n--x\r\n\r\n--"));
    return encodeImage(image, "PNG");
}

QString toolDirectLink(const QByteArray &reply)
{
    static const QRegularExpression pattern(
        QStringLiteral("value=\"([^\"]*)\">\\s+Direct link to image"));
    // Latin-1 maps each byte to one character, so a reply in any encoding can be searched; the
    // first match counts.
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(reply));
    return match.hasMatch() ? match.captured(1) : QString();
}

InProcessServer::InProcessServer(qint64 maxBody, const StorageLimits &limits)
    : m_images(m_dir.filePath(QStringLiteral("images"))),
      m_service(m_images, m_descriptions, maxBody)
{
    QString error;
    if (!m_images.open() ||
        !m_descriptions.open(m_dir.filePath(QStringLiteral("descriptions.sqlite")), &error))
        return;
    m_service.setLogSink([](const QByteArray &) {});
    m_service.setStorageLimits(limits);
    // Port 0 asks for a free port, and the public URL can be set only once the number is known.
    // Both come before the thread, so serve() starts with them in place.
    m_port = m_service.bind(QStringLiteral("127.0.0.1"), 0);
    if (m_port <= 0)
        return;
    m_service.setPublicUrl(baseUrl());
    m_thread = std::thread([this] { m_service.serve(); });
}

InProcessServer::~InProcessServer()
{
    // After a failed setup there is no thread to join. Otherwise serve() must have returned before
    // the members it uses are destroyed, and destroying a joinable std::thread would end the
    // program.
    if (m_thread.joinable()) {
        m_service.stop();
        m_thread.join();
    }
}

QString InProcessServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}
