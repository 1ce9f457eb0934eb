// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/sqlitedescriptionstore.h"
#include "server/images/imagestore.h"
#include "server/service.h"
#include "server/storage/storageguard.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QTemporaryDir>
#include <thread>

// The multipart body exactly as the tool lays it out: "file_0" with the image, the empty
// "file_1" slot, then uptype, maxId, url and maxNumber, and the closing delimiter.
QByteArray toolFormBody(const QByteArray &boundary, const QByteArray &data,
                        const QByteArray &uploadName = "thumbs.png",
                        const QByteArray &mimeType = "image/png");

// A small picture with a gradient, so that every size gives different bytes.
QImage samplePicture(int width, int height);
QByteArray encodeImage(const QImage &image, const char *format);

// A PNG that carries CR LF and "--" sequences inside its bytes, as a delimiter line would.
QByteArray pngWithDelimiterLikeBytes();

// The link that the tool's pattern reads from an upload reply, empty when there is none.
QString toolDirectLink(const QByteArray &reply);

// The service on a free loopback port in this process, with its data in a temporary folder and
// the given storage limits (none by default).
class InProcessServer
{
public:
    explicit InProcessServer(qint64 maxBody = 32 * 1024 * 1024, const StorageLimits &limits = {});
    ~InProcessServer();

    bool isListening() const { return m_port > 0; }
    int port() const { return m_port; }
    QString baseUrl() const;
    QString dataDir() const { return m_dir.path(); }
    ImageStore &images() { return m_images; }
    DescriptionStore &descriptions() { return m_descriptions; }
    Service &service() { return m_service; }

private:
    QTemporaryDir m_dir;
    ImageStore m_images;
    SqliteDescriptionStore m_descriptions;
    Service m_service;
    int m_port = -1;
    std::thread m_thread;
};
