// SPDX-License-Identifier: MIT
#include "server/service.h"

#include "server/descriptions/descriptionstore.h"
#include "server/http/formreader.h"
#include "server/http/httpserver.h"
#include "server/http/requestframing.h"
#include "server/http/requestlog.h"
#include "server/images/imagestore.h"
#include "server/pages/html.h"
#include "server/pages/page.h"
#include "server/pages/versionlist.h"
#include "server/storage/storageguard.h"

#include <QDateTime>
#include <chrono>
#include <cstdio>
#include <httplib.h>
#include <memory>
#include <optional>
#include <sys/socket.h>

namespace {

using Clock = std::chrono::steady_clock;

// The request that a pool thread is working on; a thread serves one at a time. The start is when
// it was routed, the page id the one it names, for the log line.
struct RequestLogState
{
    std::optional<Clock::time_point> start;
    QString pageId;
};
thread_local RequestLogState requestLog;

const char *const htmlType = "text/html; charset=utf-8";

void sendPage(httplib::Response &res, int status, const QByteArray &page,
              const QByteArray &securityPolicy = strictContentSecurityPolicy())
{
    res.status = status;
    res.set_header("Content-Security-Policy", securityPolicy.toStdString());
    res.set_content(page.constData(), size_t(page.size()), htmlType);
}

void sendMessage(httplib::Response &res, int status, const QString &message)
{
    sendPage(res, status, messagePage(status, message));
}

QByteArray toBytes(const std::string &text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

// A reply after which the connection ends, because the request's body was not read to its end.
void sendFinalMessage(httplib::Response &res, int status, const QString &message)
{
    res.set_header("Connection", "close");
    closeAfterReply();
    sendMessage(res, status, message);
}

const char *statusMessage(int status)
{
    switch (status) {
    case 400:
        return "Niepoprawne zadanie";
    case 404:
        return "Nie znaleziono";
    case 408:
        return "Zadanie przychodzi zbyt wolno";
    case 413:
        return "Tresc zadania jest za duza";
    case 415:
        return "Tresc zadania nie moze byc skompresowana";
    case 431:
        return "Naglowki zadania sa za duze";
    case 501:
        return "Nieobslugiwane kodowanie przesylania";
    }
    return "Blad zadania";
}

// The status of a body that could not be read: the limit it broke, or a malformed body.
int unreadableBodyStatus()
{
    const int limit = currentLimitStatus();
    return limit != 0 ? limit : 400;
}

// A write refused by the storage limits or failed; a 429 says when to try again.
void sendRefusal(httplib::Response &res, const Admission &refusal)
{
    if (refusal.retryAfter > 0)
        res.set_header("Retry-After", std::to_string(refusal.retryAfter));
    sendMessage(res, refusal.status, refusal.message);
}

Admission admitWrite(StorageGuard &storage, const httplib::Request &req, qint64 bytes)
{
    return storage.admit(QString::fromStdString(req.remote_addr),
                         toBytes(req.get_header_value("X-Real-IP")),
                         toBytes(req.get_header_value("X-Forwarded-For")), bytes);
}

bool isFormUrlEncoded(const httplib::Request &req)
{
    const std::string type = req.get_header_value("Content-Type");
    return type.rfind("application/x-www-form-urlencoded", 0) == 0;
}

} // namespace

Service::Service(ImageStore &images, DescriptionStore &descriptions, qint64 maxBody)
    : m_images(images), m_descriptions(descriptions), m_maxBody(size_t(maxBody)),
      m_log([](const QByteArray &line) {
          std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
          std::fflush(stderr);
      }),
      m_storage(std::make_unique<StorageGuard>(StorageLimits{})),
      m_server(std::make_unique<HttpServer>(m_maxBody))
{
    // The library's default also sets SO_REUSEPORT, which lets a second server bind the same
    // port and take half of the requests; only address reuse is wanted, for quick restarts.
    m_server->set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    m_server->set_default_headers({{"X-Content-Type-Options", "nosniff"}});
    addRoutes();
}

Service::~Service() = default;

int Service::bind(const QString &address, quint16 port)
{
    const std::string host = address.toStdString();
    const int bound = port == 0 ? m_server->bind_to_any_port(host)
                                : (m_server->bind_to_port(host, port) ? port : -1);
    if (bound > 0)
        static_cast<HttpServer &>(*m_server).widenBacklog();
    return bound;
}

void Service::setPublicUrl(const QString &baseUrl)
{
    m_publicUrl = baseUrl;
}

void Service::setStorageLimits(const StorageLimits &limits)
{
    m_storage = std::make_unique<StorageGuard>(limits);
}

void Service::setLogSink(LogSink sink)
{
    m_log = std::move(sink);
}

bool Service::serve()
{
    return m_server->listen_after_bind();
}

void Service::stop()
{
    m_server->stop();
}

bool Service::serveConnection(int socket)
{
    return static_cast<HttpServer &>(*m_server).serveConnection(socket);
}

void Service::addRoutes()
{
    httplib::Server &server = *m_server;

    // A body that is refused from its headers alone is answered before a byte of it is read.
    server.set_pre_routing_handler([](const httplib::Request &, httplib::Response &res) {
        requestLog = {Clock::now(), {}};
        const int refusal = currentBodyPlan().refusal;
        if (refusal == 0)
            return httplib::Server::HandlerResponse::Unhandled;
        sendFinalMessage(res, refusal, QString::fromLatin1(statusMessage(refusal)));
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_expect_100_continue_handler([](const httplib::Request &, httplib::Response &res) {
        const int refusal = currentBodyPlan().refusal;
        if (refusal == 0)
            return 100;
        sendFinalMessage(res, refusal, QString::fromLatin1(statusMessage(refusal)));
        return refusal;
    });

    server.set_logger([this](const httplib::Request &req, const httplib::Response &res) {
        std::optional<std::chrono::microseconds> elapsed;
        if (requestLog.start)
            elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                            *requestLog.start);
        m_log(requestLogLine(QDateTime::currentDateTimeUtc(), toBytes(req.method),
                             toBytes(req.path), res.status, qint64(res.body.size()), elapsed,
                             requestLog.pageId.toLatin1()));
        requestLog = {};
    });

    // Failures that the library answers itself (unknown route, a broken limit, a form it cannot
    // parse) get a page too; a broken limit names its own status.
    server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (const int limit = currentLimitStatus(); limit != 0 && res.status != limit) {
            res.status = limit;
            res.body.clear();
        }
        if (!res.body.empty())
            return;
        sendMessage(res, res.status, QString::fromLatin1(statusMessage(res.status)));
    });

    server.Get("/", [](const httplib::Request &, httplib::Response &res) {
        sendMessage(res, 200,
                    QStringLiteral("opisgen-server: obrazy pod /up.php i /i/, "
                                   "opisy pod /generator/"));
    });

    // The form is read part by part; only the image is kept, and the connection's limits cap it.
    server.Post("/up.php", [this](const httplib::Request &req, httplib::Response &res,
                                  const httplib::ContentReader &reader) {
        if (!req.is_multipart_form_data()) {
            sendFinalMessage(res, 400,
                             QStringLiteral("Oczekiwano formularza z obrazem w polu file_0"));
            return;
        }
        // One buffer of the declared size at most, instead of one that doubles as it grows.
        QByteArray bytes;
        if (currentBodyPlan().framing == BodyFraming::Length)
            bytes.reserve(qsizetype(currentBodyPlan().length));
        int images = 0;
        bool inImage = false;
        const bool read = reader(
            [&](const httplib::MultipartFormData &part) {
                inImage = part.name == "file_0";
                images += inImage ? 1 : 0;
                return images <= 1;
            },
            [&](const char *data, size_t length) {
                if (inImage)
                    bytes.append(data, qsizetype(length));
                return true;
            });
        if (!read && images > 1) {
            sendFinalMessage(res, 400, QStringLiteral("Formularz ma wiecej niz jeden obraz"));
            return;
        }
        if (!read) {
            const int status = unreadableBodyStatus();
            sendFinalMessage(res, status, QString::fromLatin1(statusMessage(status)));
            return;
        }
        if (images == 0) {
            sendMessage(res, 400, QStringLiteral("Oczekiwano formularza z obrazem w polu file_0"));
            return;
        }
        // Admitted before the check, which may decode for seconds: a client past its quota
        // or a full disk costs no decoding.
        const Admission admission = admitWrite(*m_storage, req, bytes.size());
        if (!admission) {
            sendRefusal(res, admission);
            return;
        }
        const ImageFormat format = checkImage(bytes);
        if (format == ImageFormat::Invalid) {
            m_storage->release(admission);
            sendMessage(res, 415, QStringLiteral("Przyjmowane sa tylko obrazy PNG i JPEG"));
            return;
        }
        const std::optional<QString> name = m_images.save(bytes, format);
        if (!name) {
            m_storage->release(admission);
            sendMessage(res, 500, QStringLiteral("Nie udalo sie zapisac obrazu"));
            return;
        }
        sendPage(res, 200, uploadReplyPage(m_publicUrl + QStringLiteral("/i/") + *name));
    });

    server.Get("/i/([^/]+)", [this](const httplib::Request &req, httplib::Response &res) {
        const QString name = QString::fromUtf8(toBytes(req.matches[1].str()));
        const std::optional<QByteArray> bytes = m_images.load(name);
        if (!bytes) {
            sendMessage(res, 404, QStringLiteral("Nie ma takiego obrazu"));
            return;
        }
        res.set_header("Cache-Control", "public, max-age=31536000, immutable");
        res.set_content(bytes->constData(), size_t(bytes->size()),
                        imageContentType(name).constData());
    });

    // Read through a content reader: the library's own form handling refuses bodies over 8 KiB,
    // far less than the media reports of a run.
    server.Post("/generator/prepare.php", [this](const httplib::Request &req,
                                                 httplib::Response &res,
                                                 const httplib::ContentReader &reader) {
        if (!isFormUrlEncoded(req)) {
            res.set_header("Connection", "close");
            sendMessage(res, 415,
                        QStringLiteral("Oczekiwano formularza application/x-www-form-urlencoded"));
            return;
        }
        FormReader form;
        // The connection's limits cap the body, whatever its framing. Only the five values are
        // kept, never the body.
        const bool read = reader([&form](const char *data, size_t length) {
            form.feed(std::string_view(data, length));
            return !form.tooLarge();
        });
        if (form.tooLarge()) {
            sendFinalMessage(res, 413, QStringLiteral("Tresc zadania jest za duza"));
            return;
        }
        if (!read) {
            const int status = unreadableBodyStatus();
            sendFinalMessage(res, status, QString::fromLatin1(statusMessage(status)));
            return;
        }
        const std::optional<Description> description = form.finish();
        if (!description) {
            sendMessage(res, 400, QStringLiteral("Pole id musi miec 32 male cyfry szesnastkowe"));
            return;
        }
        if (isBlank(*description)) {
            sendMessage(res, 400, QStringLiteral("Opis jest pusty: mi, th, fn i sc sa puste"));
            return;
        }
        requestLog.pageId = description->id;
        const Admission admission = admitWrite(*m_storage, req, descriptionBytes(*description));
        if (!admission) {
            sendRefusal(res, admission);
            return;
        }
        int version = 0;
        const Admission stored = m_storage->storeDescription(m_images, m_descriptions, *description,
                                                             admission, &version);
        if (!stored) {
            sendRefusal(res, stored);
            return;
        }
        sendMessage(res, 200,
                    QStringLiteral("Opis zapisany: /generator/?id=%1 (wersja %2)")
                        .arg(description->id)
                        .arg(version));
    });

    server.Get("/generator/", [this](const httplib::Request &req, httplib::Response &res) {
        const QString id = QString::fromUtf8(toBytes(req.get_param_value("id")));
        if (isValidId(id))
            requestLog.pageId = id;
        if (req.has_param("before")) {
            const std::optional<QByteArray> older =
                isValidId(id)
                    ? olderVersionsPage(m_descriptions, id,
                                        QString::fromUtf8(toBytes(req.get_param_value("before"))))
                    : std::nullopt;
            if (older)
                sendPage(res, 200, *older);
            else
                sendMessage(res, 404, QStringLiteral("Nie ma takiego opisu"));
            return;
        }
        const std::optional<PageVersions> versions =
            isValidId(id) ? readPageVersions(m_descriptions, id,
                                             QString::fromUtf8(toBytes(req.get_param_value("v"))),
                                             req.has_param("v"))
                          : std::nullopt;
        const std::optional<Description> description =
            versions ? m_descriptions.get(id, versions->shown) : std::nullopt;
        if (!description) {
            sendMessage(res, 404, QStringLiteral("Nie ma takiego opisu"));
            return;
        }
        // Written out in pieces as the client reads them: the largest page never stands whole.
        res.status = 200;
        res.set_header("Content-Security-Policy", descriptionPageSecurityPolicy().toStdString());
        const auto shownDescription = std::make_shared<const Description>(*description);
        const PageVersions pageVersions = *versions;
        res.set_chunked_content_provider(
            htmlType, [shownDescription, pageVersions](size_t, httplib::DataSink &sink) {
                const bool written = writeDescriptionPage(
                    *shownDescription, pageVersions, [&sink](const QByteArray &piece) {
                        return sink.write(piece.constData(), size_t(piece.size()));
                    });
                if (written)
                    sink.done();
                return written;
            });
    });

    // Any other route with a body: answered without reading the body, so nothing is buffered.
    const auto unknownWithBody = [](const httplib::Request &, httplib::Response &res,
                                    const httplib::ContentReader &) {
        sendFinalMessage(res, 404, QString::fromLatin1(statusMessage(404)));
    };
    server.Post(".*", unknownWithBody);
    server.Put(".*", unknownWithBody);
    server.Patch(".*", unknownWithBody);
    server.Delete(".*", unknownWithBody);
}
