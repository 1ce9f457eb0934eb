// SPDX-License-Identifier: MIT
#include "service.h"

#include "descriptionstore.h"
#include "formreader.h"
#include "html.h"
#include "imagestore.h"
#include "page.h"
#include "requestlog.h"

#include <chrono>
#include <cstdio>
#include <httplib.h>
#include <optional>
#include <sys/socket.h>

namespace {

// The library listens with a backlog of 5, so a burst of clients overflows the queue and some
// connections get reset; Linux lets the backlog of a listening socket be raised by listening again.
class HttpServer : public httplib::Server
{
public:
    void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

using Clock = std::chrono::steady_clock;

// When the request that a pool thread is working on was routed; a thread serves one at a time.
thread_local std::optional<Clock::time_point> requestStart;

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
      m_server(std::make_unique<HttpServer>())
{
    // The library's default also sets SO_REUSEPORT, which lets a second server bind the same
    // port and take half of the requests; only address reuse is wanted, for quick restarts.
    m_server->set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    m_server->set_payload_max_length(m_maxBody);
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

void Service::addRoutes()
{
    httplib::Server &server = *m_server;

    server.set_pre_routing_handler([](const httplib::Request &, httplib::Response &) {
        requestStart = Clock::now();
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.set_logger([this](const httplib::Request &req, const httplib::Response &res) {
        std::optional<std::chrono::microseconds> elapsed;
        if (requestStart)
            elapsed =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *requestStart);
        requestStart.reset();
        m_log(requestLogLine(toBytes(req.method), toBytes(req.path), res.status,
                             qint64(res.body.size()), elapsed));
    });

    // Failures that the library answers itself (unknown route, 413, a form it cannot parse)
    // get a page too.
    server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty())
            return;
        const char *message = "Blad zadania";
        if (res.status == 404)
            message = "Nie znaleziono";
        else if (res.status == 413)
            message = "Tresc zadania jest za duza";
        else if (res.status == 400)
            message = "Niepoprawne zadanie";
        sendMessage(res, res.status, QString::fromLatin1(message));
    });

    server.Get("/", [](const httplib::Request &, httplib::Response &res) {
        sendMessage(res, 200,
                    QStringLiteral("opisgen-server: obrazy pod /up.php i /i/, "
                                   "opisy pod /generator/"));
    });

    server.Post("/up.php", [this](const httplib::Request &req, httplib::Response &res) {
        if (!req.is_multipart_form_data() || !req.has_file("file_0")) {
            sendMessage(res, 400, QStringLiteral("Oczekiwano formularza z obrazem w polu file_0"));
            return;
        }
        const QByteArray bytes = toBytes(req.get_file_value("file_0").content);
        const ImageFormat format = checkImage(bytes);
        if (format == ImageFormat::Invalid) {
            sendMessage(res, 415, QStringLiteral("Przyjmowane sa tylko obrazy PNG i JPEG"));
            return;
        }
        const std::optional<QString> name = m_images.save(bytes, format);
        if (!name) {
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
        size_t received = 0;
        bool tooLarge = false;
        // The library checks a declared length itself; a chunked body is counted here, and the
        // rest of it is read and dropped so that the client gets to read the 413. Only the five
        // values are kept, never the body.
        const bool read = reader([&](const char *data, size_t length) {
            received += length;
            tooLarge = tooLarge || received > m_maxBody;
            if (!tooLarge)
                form.feed(std::string_view(data, length));
            return true;
        });
        if (tooLarge || form.tooLarge() || res.status == 413) {
            res.set_header("Connection", "close");
            sendMessage(res, 413, QStringLiteral("Tresc zadania jest za duza"));
            return;
        }
        if (!read) {
            res.set_header("Connection", "close");
            sendMessage(res, 400, QStringLiteral("Niepoprawne zadanie"));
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
        const std::optional<int> version = m_descriptions.add(*description);
        if (!version) {
            sendMessage(res, 500, QStringLiteral("Nie udalo sie zapisac opisu"));
            return;
        }
        sendMessage(res, 200,
                    QStringLiteral("Opis zapisany: /generator/?id=%1 (wersja %2)")
                        .arg(description->id)
                        .arg(*version));
    });

    server.Get("/generator/", [this](const httplib::Request &req, httplib::Response &res) {
        const QString id = QString::fromUtf8(toBytes(req.get_param_value("id")));
        const QList<DescriptionVersion> versions =
            isValidId(id) ? m_descriptions.versions(id) : QList<DescriptionVersion>();
        const std::optional<int> shown = chosenVersion(
            versions, QString::fromUtf8(toBytes(req.get_param_value("v"))), req.has_param("v"));
        const std::optional<Description> description =
            shown ? m_descriptions.get(id, *shown) : std::nullopt;
        if (!description) {
            sendMessage(res, 404, QStringLiteral("Nie ma takiego opisu"));
            return;
        }
        sendPage(res, 200, descriptionPage(*description, {versions, *shown}),
                 descriptionPageSecurityPolicy());
    });
}
