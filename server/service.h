// SPDX-License-Identifier: MIT
#pragma once

#include "server/clients/clientaddress.h"
#include "server/clients/subscriber.h"
#include "server/metrics/metrics.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class DescriptionStore;
class HttpServer;
struct HttpReply;
struct HttpRequest;
class ImageStore;
class StorageGuard;
struct StorageLimits;

// The HTTP side of the server: one small handler per route over the two stores, on the HTTP
// engine of server/http. Bodies beyond maxBody get 413; every failure gets a short page.
class Service
{
public:
    using LogSink = std::function<void(const QByteArray &line)>;

    // `subscribers` says which clients one subscriber holds together and their share of the
    // workers; the quota and the connection caps take it from the storage limits too.
    Service(ImageStore &images, DescriptionStore &descriptions, qint64 maxBody,
            SubscriberRule subscribers = {});
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Binds the listening socket; returns the port (a free one for 0), or -1 when that failed.
    int bind(const QString &address, quint16 port);

    // The base of the image links handed out, e.g. "http://127.0.0.1:8765".
    void setPublicUrl(const QString &baseUrl);

    // The limits on what clients store; none by default.
    void setStorageLimits(const StorageLimits &limits);

    // Where the one line per request goes; standard error by default.
    void setLogSink(LogSink sink);

    // Serves on the bound socket until stop(); false when it could not serve at all.
    bool serve();

    // Ends serve() from any thread.
    void stop();

    // Hands a client already connected on `socket` to the running service, which serves it as
    // one it accepted and closes it; false when it was refused.
    bool serveConnection(int socket);

private:
    // The metrics, to loopback and trusted proxies only (403 to anyone else).
    HttpReply metricsReply(const HttpRequest &request);

    ImageStore &m_images;
    DescriptionStore &m_descriptions;
    QString m_publicUrl;
    LogSink m_log;
    Metrics m_metrics;
    // Set with the storage limits before the service serves, then only read, by any thread.
    QList<TrustedProxy> m_trustedProxies;
    SubscriberRule m_subscribers;
    QStringList m_folders;
    std::unique_ptr<StorageGuard> m_storage;
    std::unique_ptr<HttpServer> m_server;
};
