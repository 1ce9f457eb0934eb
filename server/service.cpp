// SPDX-License-Identifier: MIT
#include "server/service.h"

#include "server/clients/subscriber.h"
#include "server/descriptions/descriptionformreader.h"
#include "server/descriptions/descriptionstore.h"
#include "server/http/byterange.h"
#include "server/http/conditional.h"
#include "server/http/httpserver.h"
#include "server/http/multipartreader.h"
#include "server/http/requestlog.h"
#include "server/images/imagestore.h"
#include "server/pages/html.h"
#include "server/pages/page.h"
#include "server/pages/versionlist.h"
#include "server/serverlimits.h"
#include "server/storage/diskusage.h"
#include "server/storage/retention.h"
#include "server/storage/storageguard.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const htmlType = "text/html; charset=utf-8";

HttpReply pageReply(int status, QByteArray page,
                    const QByteArray &securityPolicy = strictContentSecurityPolicy())
{
    HttpReply reply;
    reply.status = status;
    reply.setHeader("Content-Type", htmlType);
    reply.setHeader("Content-Security-Policy", securityPolicy.toStdString());
    reply.body = std::move(page);
    return reply;
}

HttpReply messageReply(int status, const QString &message)
{
    return pageReply(status, messagePage(status, message));
}

const char *statusMessage(int status)
{
    switch (status) {
    case 400:
        return "Niepoprawne zadanie";
    case 403:
        return "Brak dostepu";
    case 404:
        return "Nie znaleziono";
    case 408:
        return "Zadanie przychodzi zbyt wolno";
    case 413:
        return "Tresc zadania jest za duza";
    case 415:
        return "Tresc zadania nie moze byc skompresowana";
    case 416:
        return "Zakres poza obrazem";
    case 429:
        return "Za duzo pracy dla tego adresu; sprobuj ponownie pozniej";
    case 431:
        return "Naglowki zadania sa za duze";
    case 501:
        return "Nieobslugiwane kodowanie przesylania";
    case 503:
        return "Serwer jest zajety; sprobuj ponownie za chwile";
    }
    return "Blad zadania";
}

HttpReply statusReply(int status)
{
    return messageReply(status, QString::fromLatin1(statusMessage(status)));
}

// A request the service cannot serve now for a fault of its own (out of descriptors or memory,
// its database not answering): the client is told to come back, and is not charged for it.
HttpReply unavailableReply()
{
    HttpReply reply = statusReply(503);
    reply.setHeader("Retry-After", std::to_string(limits::unavailableRetrySeconds));
    return reply;
}

// A reply after which the connection ends, because the request's body was not read to its end.
HttpReply finalReply(int status, const QString &message)
{
    HttpReply reply = messageReply(status, message);
    reply.closeAfter = true;
    return reply;
}

QString fromUtf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A write refused by the storage limits or failed; a 429 or 507 says when to try again, in
// Retry-After and in its message, a 503 in Retry-After. Only the limits' refusals are counted.
HttpReply refusalReply(Metrics &metrics, const Admission &refusal)
{
    if (refusal.status != 500 && refusal.status != 503)
        metrics.countRefusal(refusal.reason);
    HttpReply reply = messageReply(refusal.status, refusal.message);
    if (refusal.retryAfter > 0)
        reply.setHeader("Retry-After", std::to_string(refusal.retryAfter));
    return reply;
}

// Who is writing or reading, as the storage limits count it: the peer, or the client a trusted
// front names.
struct Writer
{
    QString peer;
    QByteArray realIp;
    // Every line, in order: a front may add a line of its own after the client's.
    QByteArrayList forwardedFor;

    explicit Writer(const HttpRequest &request)
        : peer(QString::fromStdString(request.peerAddress)),
          realIp(QByteArray::fromStdString(request.header("X-Real-IP").value_or(std::string())))
    {
        for (const auto &[name, value] : request.headers) {
            if (QByteArray::fromStdString(name).compare("X-Forwarded-For", Qt::CaseInsensitive) ==
                0)
                forwardedFor.append(QByteArray::fromStdString(value));
        }
    }

    Admission admit(StorageGuard &storage, qint64 bytes) const
    {
        return storage.admit(peer, realIp, forwardedFor, bytes);
    }

    // The client key it writes under, which also tells a reader of a page which versions are
    // their own.
    QString key(const StorageGuard &storage) const
    {
        return storage.clientOf(peer, realIp, forwardedFor);
    }
};

bool isRead(const HttpRequest &request)
{
    return request.method == "GET" || request.method == "HEAD";
}

HttpReply rootReply()
{
    return messageReply(200, QStringLiteral("opisgen-server: obrazy pod /up.php i /i/, "
                                            "opisy pod /generator/"));
}

// The build, as a hash of the running binary: the version alone stays the same over many builds,
// and a client must tell this build's service from an older one still running. Read once, from
// the binary that runs even when a newer build has replaced its file since.
QByteArray buildId()
{
    static const QByteArray id = [] {
        QFile binary(QStringLiteral("/proc/self/exe"));
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (!binary.open(QIODevice::ReadOnly) || !hash.addData(&binary))
            return QByteArray("unknown");
        return "sha256:" + hash.result().toHex();
    }();
    return id;
}

// The version on the first line, as before; the build on the second.
HttpReply versionReply()
{
    HttpReply reply;
    reply.setHeader("Content-Type", "text/plain; charset=utf-8");
    reply.body = "opisgen-server " OPISGEN_VERSION "\nbuild " + buildId() + "\n";
    return reply;
}

// An image from its open file: the whole of it, or the one range asked for, or 304 when the
// client's copy is current. Its name is its content's hash, so the name is a strong entity tag.
HttpReply imageReply(const ImageStore &images, const HttpRequest &request)
{
    const QString name = fromUtf8(request.path.substr(3));
    const int file = images.openImage(name);
    // Out of descriptors the image may well exist: the client is told to come back.
    if (file < 0 && (errno == EMFILE || errno == ENFILE))
        return unavailableReply();
    struct stat status
    {};
    if (file < 0 || ::fstat(file, &status) != 0) {
        if (file >= 0)
            ::close(file);
        return messageReply(404, QStringLiteral("Nie ma takiego obrazu"));
    }
    const auto size = std::uint64_t(status.st_size);
    const std::string entityTag = '"' + name.toStdString() + '"';
    const std::int64_t modified = status.st_mtim.tv_sec;
    const auto validators = [&](HttpReply &reply) {
        reply.setHeader("ETag", entityTag);
        reply.setHeader("Last-Modified", httpDate(modified));
        reply.setHeader("Cache-Control", "public, max-age=31536000, immutable");
    };
    if (isNotModified(request.header("If-None-Match"), request.header("If-Modified-Since"),
                      entityTag, modified)) {
        // The engine sends no body with a 304 and states the length of the body it was given,
        // which must be the image's, not the empty one's.
        HttpReply reply;
        reply.status = 304;
        validators(reply);
        reply.body = ReplyFile{file, 0, size};
        return reply;
    }
    const std::optional<std::string> range = request.header("Range");
    const RangeChoice choice = chooseRange(range, size);
    if (choice.kind == RangeChoice::Unsatisfiable) {
        ::close(file);
        HttpReply reply = statusReply(416);
        reply.setHeader("Content-Range", "bytes */" + std::to_string(size));
        return reply;
    }
    HttpReply reply;
    reply.setHeader("Content-Type", imageContentType(name).toStdString());
    validators(reply);
    reply.setHeader("Accept-Ranges", "bytes");
    if (choice.kind == RangeChoice::Part) {
        reply.status = 206;
        reply.setHeader("Content-Range", "bytes " + std::to_string(choice.first) + "-" +
                                             std::to_string(choice.first + choice.length - 1) +
                                             "/" + std::to_string(size));
        reply.body = ReplyFile{file, choice.first, choice.length};
    } else {
        reply.body = ReplyFile{file, 0, size};
    }
    return reply;
}

// The page of a description, written out in pieces as the client takes them: the largest page
// never stands whole. Unless a version is asked for, the viewer sees their own latest, or the
// first sender's.
HttpReply descriptionReply(DescriptionStore &descriptions, const StorageGuard &storage,
                           const HttpRequest &request)
{
    const QString id = fromUtf8(request.queryValue("id").value_or(std::string()));
    const QByteArray logId = isValidId(id) ? id.toLatin1() : QByteArray();
    HttpReply missing = messageReply(404, QStringLiteral("Nie ma takiego opisu"));
    missing.logId = logId;
    // A database that fails a read must not answer "no such page": a front that sees the 503
    // can ask another instance, and the client is told to come back.
    HttpReply unavailable = unavailableReply();
    unavailable.logId = logId;
    if (const std::optional<std::string> before = request.queryValue("before")) {
        const StoreRead<QByteArray> older =
            isValidId(id) ? olderVersionsPage(descriptions, id, fromUtf8(*before))
                          : StoreRead<QByteArray>{};
        if (older.failed)
            return unavailable;
        if (!older.value)
            return missing;
        HttpReply reply = pageReply(200, *older.value);
        reply.logId = logId;
        return reply;
    }
    const std::optional<std::string> asked = request.queryValue("v");
    const StoreRead<PageVersions> versions =
        isValidId(id) ? readPageVersions(descriptions, id, fromUtf8(asked.value_or(std::string())),
                                         asked.has_value(),
                                         descriptions.senderOf(Writer(request).key(storage)))
                      : StoreRead<PageVersions>{};
    const StoreRead<Description> description =
        versions.value ? descriptions.get(id, versions.value->shown) : StoreRead<Description>{};
    if (versions.failed || description.failed)
        return unavailable;
    if (!description.value)
        return missing;
    HttpReply reply;
    reply.logId = logId;
    reply.setHeader("Content-Type", htmlType);
    reply.setHeader("Content-Security-Policy", descriptionPageSecurityPolicy().toStdString());
    auto page =
        std::make_shared<PageWriter>(descriptionPageParts(*description.value, *versions.value));
    reply.body = ReplyStream([page] { return page->next(); });
    return reply;
}

// The upload form, read part by part: the image streams to a private file beside the images,
// is checked from it and renamed into place; nothing else of the form is kept. Its size was
// admitted from the head, and is counted again at its real size.
class UploadHandler final : public BodyHandler
{
public:
    UploadHandler(const ImageStore &images, StorageGuard &storage, Metrics &metrics,
                  Admission admission, QString publicUrl, std::string boundary)
        : m_store(images), m_storage(storage), m_metrics(metrics),
          m_admission(std::move(admission)), m_publicUrl(std::move(publicUrl)),
          m_form(
              std::move(boundary),
              [this](const std::string &name) {
                  m_inImage = name == "file_0";
                  m_imageParts += m_inImage ? 1 : 0;
                  return m_imageParts <= 1;
              },
              [this](std::string_view data) {
                  if (!m_inImage)
                      return;
                  m_pending.append(data.data(), qsizetype(data.size()));
                  const qsizetype headLeft = limits::imageHeadBytes - m_head.size();
                  if (headLeft > 0)
                      m_head.append(data.data(), std::min(headLeft, qsizetype(data.size())));
              })
    {}

    ~UploadHandler() override { m_storage.unreserve(m_admission); }

    bool take(std::string_view piece) override { return m_failure == 0 && m_form.feed(piece); }

    bool wantsFlush() const override { return m_pending.size() >= limits::uploadBufferBytes; }

    void flush() override { writePending(); }

    bool heavyFinish() const override { return isHeavyCheck(m_head); }

    HttpReply finish(int bodyStatus) override
    {
        HttpReply reply = conclude(bodyStatus);
        // Refused: the file goes now, not when the rest of the body has been dropped.
        if (reply.status != 200)
            m_image.reset();
        return reply;
    }

private:
    HttpReply conclude(int bodyStatus)
    {
        if (m_imageParts > 1)
            return finalReply(400, QStringLiteral("Formularz ma wiecej niz jeden obraz"));
        if (m_failure == 507) {
            HttpReply reply = refusalReply(m_metrics, m_storage.noRoomRefusal());
            reply.closeAfter = true;
            return reply;
        }
        if (m_failure != 0)
            return finalReply(500, QStringLiteral("Nie udalo sie zapisac obrazu"));
        if (bodyStatus != 0)
            return statusReply(bodyStatus);
        if (!m_form.complete())
            return statusReply(400);
        if (m_imageParts == 0)
            return messageReply(400,
                                QStringLiteral("Oczekiwano formularza z obrazem w polu file_0"));
        writePending();
        if (m_failure != 0)
            return conclude(0);
        const qint64 size = m_image ? m_image->size() : 0;
        const Admission settled = m_storage.settle(m_admission, m_storage.fileBytes(size));
        if (!settled)
            return refusalReply(m_metrics, settled);
        QString name;
        const std::optional<ImageFormat> format =
            m_image ? m_image->check(&name) : std::optional(ImageFormat::Invalid);
        if (!format) {
            m_storage.release(m_admission);
            return unavailableReply();
        }
        if (*format == ImageFormat::Invalid) {
            m_storage.release(m_admission);
            m_metrics.countRefusal(RefusalReason::BadImage);
            return messageReply(415, QStringLiteral("Przyjmowane sa tylko obrazy PNG i JPEG"));
        }
        if (!m_store.place(*m_image, name)) {
            const bool noRoom = isNoSpaceError(errno);
            m_storage.release(m_admission);
            if (noRoom)
                return refusalReply(m_metrics, m_storage.noRoomRefusal());
            return messageReply(500, QStringLiteral("Nie udalo sie zapisac obrazu"));
        }
        return pageReply(200, uploadReplyPage(m_publicUrl + QStringLiteral("/i/") + name));
    }

    void writePending()
    {
        if (m_pending.isEmpty() || m_failure != 0)
            return;
        if (!m_image)
            m_image = m_store.receive();
        // A disk out of room or inodes (ENOSPC, EDQUOT) is the floor's 507, not a fault.
        if (!m_image) {
            m_failure = isNoSpaceError(errno) ? 507 : 500;
        } else if (!m_storage.reserveUpTo(
                       m_admission, m_storage.fileBytes(m_image->size() + m_pending.size()))) {
            m_failure = 507;
        } else if (!m_image->append(m_pending)) {
            m_failure = isNoSpaceError(errno) ? 507 : 500;
        }
        m_pending.clear();
    }

    const ImageStore &m_store;
    StorageGuard &m_storage;
    Metrics &m_metrics;
    Admission m_admission;
    QString m_publicUrl;
    MultipartReader m_form;
    // The image's bytes taken since the last write to its file, and its first bytes.
    QByteArray m_pending;
    QByteArray m_head;
    std::unique_ptr<IncomingImage> m_image;
    int m_imageParts = 0;
    bool m_inImage = false;
    int m_failure = 0;
};

Routing upload(const ImageStore &images, StorageGuard &storage, Metrics &metrics,
               const QString &publicUrl, const HttpRequest &request)
{
    const std::optional<std::string> boundary =
        formBoundary(request.header("Content-Type").value_or(std::string()));
    if (!boundary)
        return finalReply(400, QStringLiteral("Oczekiwano formularza z obrazem w polu file_0"));
    // Checked from the head, before any of the body is read: a client past its quota or a full
    // disk costs no upload.
    const qint64 declared =
        request.body.framing == BodyFraming::Length ? qint64(request.body.length) : 0;
    const Writer writer(request);
    Admission admission = storage.admitUpload(writer.peer, writer.realIp, writer.forwardedFor,
                                              declared > 0 ? storage.fileBytes(declared) : 0);
    if (!admission) {
        HttpReply reply = refusalReply(metrics, admission);
        reply.closeAfter = true;
        return reply;
    }
    return std::make_unique<UploadHandler>(images, storage, metrics, std::move(admission),
                                           publicUrl, *boundary);
}

// A description form; only its five values are kept, never the body.
class PrepareHandler final : public BodyHandler
{
public:
    PrepareHandler(ImageStore &images, DescriptionStore &descriptions, StorageGuard &storage,
                   Metrics &metrics, Writer writer)
        : m_images(images), m_descriptions(descriptions), m_storage(storage), m_metrics(metrics),
          m_writer(std::move(writer))
    {}

    bool take(std::string_view piece) override
    {
        m_form.feed(piece);
        return !m_form.tooLarge();
    }

    HttpReply finish(int bodyStatus) override
    {
        if (m_form.tooLarge())
            return finalReply(413, QString::fromLatin1(statusMessage(413)));
        if (bodyStatus != 0)
            return statusReply(bodyStatus);
        const std::optional<Description> description = m_form.finish();
        if (!description)
            return messageReply(400,
                                QStringLiteral("Pole id musi miec 32 male cyfry szesnastkowe"));
        if (isBlank(*description))
            return messageReply(400, QStringLiteral("Opis jest pusty: mi, th, fn i sc sa puste"));
        const Admission admission = m_writer.admit(m_storage, descriptionBytes(*description));
        int version = 0;
        if (admission)
            keepLinkedImages(m_images, *description);
        const Admission stored =
            admission
                ? m_storage.storeDescription(m_descriptions, *description, admission, &version)
                : admission;
        HttpReply reply = stored ? messageReply(200, QStringLiteral("Opis zapisany: "
                                                                    "/generator/?id=%1 (wersja %2)")
                                                         .arg(description->id)
                                                         .arg(version))
                                 : refusalReply(m_metrics, stored);
        reply.logId = description->id.toLatin1();
        return reply;
    }

private:
    ImageStore &m_images;
    DescriptionStore &m_descriptions;
    StorageGuard &m_storage;
    Metrics &m_metrics;
    Writer m_writer;
    DescriptionFormReader m_form;
};

Routing prepare(ImageStore &images, DescriptionStore &descriptions, StorageGuard &storage,
                Metrics &metrics, const HttpRequest &request)
{
    const std::string type = request.header("Content-Type").value_or(std::string());
    if (type.rfind("application/x-www-form-urlencoded", 0) != 0)
        return finalReply(
            415, QStringLiteral("Oczekiwano formularza application/x-www-form-urlencoded"));
    return std::make_unique<PrepareHandler>(images, descriptions, storage, metrics,
                                            Writer(request));
}

bool isImagePath(const std::string &path)
{
    return path.size() > 3 && path.rfind("/i/", 0) == 0 && path.find('/', 3) == std::string::npos;
}

// The route a request is counted under: one of the service's paths, or "other", so that
// clients cannot make a label per path they make up.
QByteArray routeLabel(const std::string &path)
{
    static const char *const routes[] = {"/",       "/version", "/generator/",
                                         "/up.php", "/metrics", "/generator/prepare.php"};
    for (const char *route : routes) {
        if (path == route)
            return route;
    }
    return isImagePath(path) ? "/i/" : "other";
}

// What is stored and what is left, read at each scrape; what cannot be read is left out and
// counted.
QList<MetricFamily> storedFamilies(ImageStore &images, DescriptionStore &descriptions,
                                   const QStringList &folders, Metrics &metrics)
{
    const DiskUsage usage = readDiskUsage(images, descriptions, folders);
    const auto gauge = [](QByteArray name, QByteArray help, QList<MetricSample> samples) {
        return MetricFamily{std::move(name), "gauge", std::move(help), std::move(samples)};
    };
    QList<MetricSample> files{{{{"store", "images"}}, double(usage.images)}};
    QList<MetricSample> bytes{{{{"store", "images"}}, double(usage.imageBytes)}};
    if (usage.descriptions) {
        files.append({{{"store", "descriptions"}}, double(usage.descriptions->versions)});
        bytes.append({{{"store", "descriptions"}}, double(usage.descriptions->versionBytes)});
    } else {
        metrics.countUnreadGauge("opisgen_stored_files");
        metrics.countUnreadGauge("opisgen_stored_bytes");
    }
    QList<MetricSample> freeBytes;
    for (const auto &[folder, value] : usage.freeBytes) {
        if (value >= 0)
            freeBytes.append({{{"folder", folder.toUtf8()}}, double(value)});
        else
            metrics.countUnreadGauge("opisgen_free_bytes");
    }
    // -1 also stands for a file system that counts no inodes: not a failure.
    QList<MetricSample> freeInodes;
    for (const auto &[folder, value] : usage.freeInodes) {
        if (value >= 0)
            freeInodes.append({{{"folder", folder.toUtf8()}}, double(value)});
    }
    return {
        gauge("opisgen_stored_files", "Files stored: images, and versions of descriptions.", files),
        gauge("opisgen_stored_bytes", "Bytes stored: images, and versions of descriptions.", bytes),
        gauge("opisgen_free_bytes", "Bytes free for the service, per folder.", freeBytes),
        gauge("opisgen_free_inodes", "Inodes free for the service, per folder.", freeInodes),
    };
}

} // namespace

Service::Service(ImageStore &images, DescriptionStore &descriptions, qint64 maxBody,
                 SubscriberRule subscribers)
    : m_images(images), m_descriptions(descriptions), m_log([](const QByteArray &line) {
          std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
          std::fflush(stderr);
      }),
      m_subscribers(subscribers), m_storage(std::make_unique<StorageGuard>(StorageLimits{}))
{
    const auto route = [this](const HttpRequest &request) -> Routing {
        const std::string &path = request.path;
        if (isRead(request)) {
            if (path == "/")
                return rootReply();
            if (path == "/version")
                return versionReply();
            if (isImagePath(path))
                return imageReply(m_images, request);
            if (path == "/generator/")
                return descriptionReply(m_descriptions, *m_storage, request);
            if (path == "/metrics")
                return metricsReply(request);
        } else if (request.method == "POST") {
            if (path == "/up.php")
                return upload(m_images, *m_storage, m_metrics, m_publicUrl, request);
            if (path == "/generator/prepare.php")
                return prepare(m_images, m_descriptions, *m_storage, m_metrics, request);
        }
        return statusReply(404);
    };
    const auto log = [this](const ExchangeRecord &record) {
        const HttpRequest &request = record.request;
        m_metrics.countRequest(routeLabel(request.path), record.status);
        m_log(requestLogLine(QDateTime::currentDateTimeUtc(),
                             QByteArray::fromStdString(request.method),
                             QByteArray::fromStdString(request.path), record.status,
                             qint64(record.bytes), record.elapsed, record.logId, record.cut));
    };
    m_metrics.addCollector(
        [this] { return storedFamilies(m_images, m_descriptions, m_folders, m_metrics); });
    const auto clientOf = [this](const HttpRequest &request) {
        const Writer writer(request);
        return m_storage->clientOf(writer.peer, writer.realIp, writer.forwardedFor).toStdString();
    };
    // A front carries many clients' connections: it is counted by its own address, apart.
    const auto connectionOwner = [this](const std::string &address) {
        const QString peer = QString::fromStdString(address);
        if (isTrustedPeer(peer, m_trustedProxies))
            return ConnectionOwner{address, {}, 0, true};
        const QString client = peerKey(peer);
        return ConnectionOwner{client.toStdString(),
                               subscriberOf(client, m_subscribers).toStdString(),
                               m_subscribers.factor, false};
    };
    m_server = std::make_unique<HttpServer>(std::uint64_t(maxBody), route, clientOf,
                                            connectionOwner, statusReply, log,
                                            subscriberMapping(subscribers), subscribers.factor);
    const HttpServer &server = *m_server;
    m_metrics.setGauge("opisgen_workers_busy", "Workers running a request's work.",
                       [&server] { return double(server.busyWorkers()); });
    m_metrics.setGauge("opisgen_workers_queued", "Requests' work waiting for a worker.",
                       [&server] { return double(server.queuedTasks()); });
    m_metrics.addRefusalSource(RefusalReason::ConnectionCap,
                               [&server] { return quint64(server.refusedByCaps()); });
    m_metrics.addRefusalSource(RefusalReason::Busy,
                               [&server] { return quint64(server.refusedBusy()); });
    // A client refused for the time its refused images took is refused for those images.
    m_metrics.addRefusalSource(RefusalReason::BadImage,
                               [&server] { return quint64(server.refusedOverBudget()); });
}

Service::~Service() = default;

int Service::bind(const QString &address, quint16 port)
{
    return m_server->bind(address.toStdString(), port);
}

void Service::setPublicUrl(const QString &baseUrl)
{
    m_publicUrl = baseUrl;
}

void Service::setStorageLimits(const StorageLimits &limits)
{
    m_storage = std::make_unique<StorageGuard>(limits);
    m_trustedProxies = limits.trustedProxies;
    m_subscribers = limits.subscribers;
    m_folders = limits.folders;
}

HttpReply Service::metricsReply(const HttpRequest &request)
{
    if (!isOperatorPeer(QString::fromStdString(request.peerAddress), m_trustedProxies))
        return statusReply(403);
    HttpReply reply;
    reply.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    reply.setHeader("Cache-Control", "no-store");
    reply.body = m_metrics.text();
    return reply;
}

void Service::setLogSink(LogSink sink)
{
    m_log = std::move(sink);
}

bool Service::serve()
{
    return m_server->serve();
}

void Service::stop()
{
    m_server->stop();
}

bool Service::serveConnection(int socket)
{
    return m_server->addConnection(socket);
}
