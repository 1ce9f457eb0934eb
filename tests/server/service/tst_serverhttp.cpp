// SPDX-License-Identifier: MIT
#include "server/clients/clientaddress.h"
#include "server/http/conditional.h"
#include "server/metrics/metrics.h"
#include "server/service.h"
#include "serverfixture.h"
#include "storeaccess.h"
#include "syscallfaults.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QByteArray boundary = "3f2a9c1e-7b4d-4e8a-9c2f-1a5b6d7e8f90";
const QByteArray exampleId = "00112233445566778899aabbccddeeff";

std::string text(const QByteArray &bytes)
{
    return bytes.toStdString();
}

QByteArray bytes(const std::string &text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

// Sends one request exactly as written and returns the whole reply, for paths that an HTTP
// client library would tidy up first.
QByteArray rawExchange(int port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    if (!socket.waitForConnected(30000))
        return {};
    socket.write(request);
    socket.waitForBytesWritten(30000);
    QByteArray reply;
    while (socket.waitForReadyRead(30000))
        reply += socket.readAll();
    return reply + socket.readAll();
}

// The status line and headers of a raw reply, and its body.
struct RawReply
{
    QByteArray head;
    QByteArray body;
};

RawReply splitReply(const QByteArray &reply)
{
    const qsizetype end = reply.indexOf("\r\n\r\n");
    return {reply.left(end), end < 0 ? QByteArray() : reply.mid(end + 4)};
}

QByteArray headerOf(const QByteArray &head, const QByteArray &name)
{
    for (const QByteArray &line : head.split('\n')) {
        if (line.toLower().startsWith(name.toLower() + ':'))
            return line.mid(name.size() + 1).trimmed();
    }
    return {};
}

} // namespace

class ServerHttpTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void uploadsAreStoredByContent_data();
    void uploadsAreStoredByContent();
    void rejectedUploadsNameNoLink_data();
    void rejectedUploadsNameNoLink();
    void oversizedBodiesGet413();
    void uploadTheServiceCannotReadBackIsNotCharged();
    void descriptionVersionsAreKeptAndServed();
    void malformedOrUnknownIdsAreRefused_data();
    void malformedOrUnknownIdsAreRefused();
    void noPathLeavesTheImageFolder_data();
    void noPathLeavesTheImageFolder();
    void unknownRoutesGetAPage();
    void imageRangesAreServed_data();
    void imageRangesAreServed();
    void versionIsServed();
    void malformedHeadsAreRefused_data();
    void malformedHeadsAreRefused();
    void imagesAnswerConditionalRequests_data();
    void imagesAnswerConditionalRequests();
    void readsKeepTheConnection_data();
    void readsKeepTheConnection();
    void metricsCountRequestsAndRefusals();
    void databaseReadErrorsAnswer503();
    void metricsAreForOperatorsOnly_data();
    void metricsAreForOperatorsOnly();
    void metricsAreRefusedToAPeerWithNoAddress();
    void metricsTextIsPrometheusText();
};

void ServerHttpTest::uploadsAreStoredByContent_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QByteArray>("uploadName");
    QTest::addColumn<QByteArray>("mimeType");
    QTest::addColumn<QByteArray>("contentType");
    const QByteArray png = encodeImage(samplePicture(64, 48), "PNG");
    const QByteArray jpeg = encodeImage(samplePicture(64, 48), "JPEG");
    QTest::newRow("sheet") << png << QByteArray("thumbs.png") << QByteArray("image/png")
                           << QByteArray("image/png");
    QTest::newRow("screenshot") << jpeg << QByteArray("scr0.jpg") << QByteArray("image/jpeg")
                                << QByteArray("image/jpeg");
    QVERIFY(pngWithDelimiterLikeBytes().contains("\r\n--\r\n"));
    QTest::newRow("CR LF and -- in the image")
        << pngWithDelimiterLikeBytes() << QByteArray("thumbs.png") << QByteArray("image/png")
        << QByteArray("image/png");
    QTest::newRow("JPEG announced as PNG")
        << jpeg << QByteArray("thumbs.png") << QByteArray("image/png") << QByteArray("image/jpeg");
    QTest::newRow("client name is a path") << png << QByteArray("../../descriptions.sqlite")
                                           << QByteArray("text/html") << QByteArray("image/png");
}

void ServerHttpTest::uploadsAreStoredByContent()
{
    QFETCH(QByteArray, image);
    QFETCH(QByteArray, uploadName);
    QFETCH(QByteArray, mimeType);
    QFETCH(QByteArray, contentType);
    InProcessServer server;
    QVERIFY(server.isListening());
    httplib::Client client("127.0.0.1", server.port());

    const auto reply =
        client.Post("/up.php", text(toolFormBody(boundary, image, uploadName, mimeType)),
                    text("multipart/form-data; boundary=" + boundary));
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    const QString link = toolDirectLink(bytes(reply->body));
    const QRegularExpression linkForm(QRegularExpression::escape(server.baseUrl()) +
                                      QStringLiteral("/i/[0-9a-f]{64}\\.(png|jpg)"));
    QVERIFY2(linkForm.match(link).hasMatch(), qPrintable(link));

    const auto served = client.Get(text(link.mid(server.baseUrl().size()).toLatin1()));
    QVERIFY(served);
    QCOMPARE(served->status, 200);
    QCOMPARE(bytes(served->body), image);
    QCOMPARE(bytes(served->get_header_value("Content-Type")), contentType);

    const auto again =
        client.Post("/up.php", text(toolFormBody(boundary, image, "other.png", mimeType)),
                    text("multipart/form-data; boundary=" + boundary));
    QVERIFY(again);
    QCOMPARE(toolDirectLink(bytes(again->body)), link);
}

void ServerHttpTest::rejectedUploadsNameNoLink_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<int>("status");
    const QByteArray png = encodeImage(samplePicture(16, 16), "PNG");
    const QByteArray formType = "multipart/form-data; boundary=" + boundary;
    const QByteArray complete = toolFormBody(boundary, png);

    QTest::newRow("text announced as PNG")
        << toolFormBody(boundary, "<html>not an image</html>") << formType << 415;
    QTest::newRow("empty image") << toolFormBody(boundary, QByteArray()) << formType << 415;
    QTest::newRow("missing closing delimiter")
        << complete.first(complete.size() - QByteArray("--" + boundary + "--\r\n").size())
        << formType << 400;
    QTest::newRow("missing file_0")
        << "--" + boundary +
               "\r\nContent-Disposition: form-data; name=\"uptype\"\r\n\r\nfile\r\n--" + boundary +
               "--\r\n"
        << formType << 400;
    QTest::newRow("image under another name")
        << QByteArray(complete).replace("name=\"file_0\"", "name=\"file_9\"") << formType << 400;
    QTest::newRow("garbage") << QByteArray("\x00\xff garbage\r\n--\r\n", 16) << formType << 400;
    QTest::newRow("boundary of another body")
        << complete << QByteArray("multipart/form-data; boundary=0000") << 400;
    QTest::newRow("no boundary") << complete << QByteArray("multipart/form-data") << 400;
    QTest::newRow("not multipart")
        << QByteArray("file_0=abc") << QByteArray("application/x-www-form-urlencoded") << 400;
}

void ServerHttpTest::rejectedUploadsNameNoLink()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(int, status);
    InProcessServer server;
    QVERIFY(server.isListening());
    httplib::Client client("127.0.0.1", server.port());

    const auto reply = client.Post("/up.php", text(body), text(contentType));
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    QVERIFY(!reply->body.empty());
    QCOMPARE(toolDirectLink(bytes(reply->body)), QString());
    QVERIFY(QDir(server.dataDir() + QStringLiteral("/images")).isEmpty());
}

void ServerHttpTest::oversizedBodiesGet413()
{
    const qint64 limit = 4096;
    InProcessServer server(limit);
    QVERIFY(server.isListening());
    httplib::Client client("127.0.0.1", server.port());
    const QByteArray formType = "application/x-www-form-urlencoded";
    const auto formOfSize = [](qint64 size) {
        const QByteArray head = "id=" + exampleId + "&mi=";
        return head + QByteArray(size - head.size(), 'a');
    };

    const auto atLimit =
        client.Post("/generator/prepare.php", text(formOfSize(limit)), text(formType));
    QVERIFY(atLimit);
    QCOMPARE(atLimit->status, 200);

    const auto form =
        client.Post("/generator/prepare.php", text(formOfSize(limit + 1)), text(formType));
    QVERIFY(form);
    QCOMPARE(form->status, 413);
    QVERIFY(!form->body.empty());

    const QByteArray big = formOfSize(3 * limit);
    httplib::Client chunkedClient("127.0.0.1", server.port());
    const auto chunked = chunkedClient.Post(
        "/generator/prepare.php",
        [&big](size_t offset, httplib::DataSink &sink) {
            if (offset < size_t(big.size()))
                sink.write(big.constData() + offset, std::min<size_t>(1000, big.size() - offset));
            else
                sink.done();
            return true;
        },
        text(formType));
    QVERIFY(chunked);
    QCOMPARE(chunked->status, 413);

    QImage noise(100, 100, QImage::Format_RGB32);
    quint32 state = 1;
    for (int y = 0; y < noise.height(); ++y) {
        for (int x = 0; x < noise.width(); ++x) {
            state = state * 1103515245u + 12345u;
            noise.setPixel(x, y, state >> 8);
        }
    }
    const QByteArray image = encodeImage(noise, "PNG");
    QVERIFY(image.size() > limit);
    const auto upload = client.Post("/up.php", text(toolFormBody(boundary, image)),
                                    text("multipart/form-data; boundary=" + boundary));
    QVERIFY(upload);
    QCOMPARE(upload->status, 413);
    QCOMPARE(toolDirectLink(bytes(upload->body)), QString());
}

// An upload whose file cannot be mapped back (out of memory or address space) failed for the
// service's want, not the client's: 503, its bytes not counted against the hour, nor its time
// against the client's budget of refused work.
void ServerHttpTest::uploadTheServiceCannotReadBackIsNotCharged()
{
    const QByteArray png = encodeImage(samplePicture(200, 150), "PNG");
    const QByteArray body = toolFormBody(boundary, png);
    StorageLimits limits;
    // Room for one upload in the hour and not one byte more (no folders: no block rounding).
    limits.quotaPerHour = body.size();
    InProcessServer server(32 * 1024 * 1024, limits);
    QVERIFY(server.isListening());
    httplib::Client client("127.0.0.1", server.port());
    const auto upload = [&] {
        return client.Post("/up.php", text(body),
                           text("multipart/form-data; boundary=" + boundary));
    };
    {
        const ArmedFault noMemory(
            FaultyCall::Mmap, [](const QByteArray &path) { return path.contains("/.tmp-"); },
            ENOMEM);
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto refused = upload();
            QVERIFY(refused);
            QCOMPARE(refused->status, 503);
            QCOMPARE(refused->get_header_value("Retry-After"), std::string("1"));
            QCOMPARE(toolDirectLink(bytes(refused->body)), QString());
        }
        QCOMPARE(noMemory.hits(), 3);
    }
    const auto stored = upload();
    QVERIFY(stored);
    QCOMPARE(stored->status, 200);
    QVERIFY(!toolDirectLink(bytes(stored->body)).isEmpty());
    const auto metrics = client.Get("/metrics");
    QVERIFY(metrics);
    QVERIFY(bytes(metrics->body).contains("opisgen_refusals_total{reason=\"bad_image\"} 0\n"));
}

void ServerHttpTest::descriptionVersionsAreKeptAndServed()
{
    InProcessServer server;
    QVERIFY(server.isListening());
    httplib::Client client("127.0.0.1", server.port());
    const QByteArray formType = "application/x-www-form-urlencoded";
    // A report far over the 8 KiB that the HTTP library allows forms by itself.
    const QByteArray longReport = QByteArray(20000, 'R').toPercentEncoding();
    const QByteArray body =
        "mi=A%3A%201%7Bsplitter%7D" + longReport + "%3Cscript%3E" +
        "&th=http%3A%2F%2Fh%2Ft.png&fn=x%20y.avi&sc=S1%3B%3BS3%3B&id=" + exampleId;

    const auto posted = client.Post("/generator/prepare.php", text(body), text(formType));
    QVERIFY(posted);
    QCOMPARE(posted->status, 200);

    auto page = client.Get(text("/generator/?id=" + exampleId));
    QVERIFY(page);
    QCOMPARE(page->status, 200);
    QVERIFY(page->get_header_value("Content-Type").starts_with("text/html"));
    QVERIFY(page->get_header_value("Content-Security-Policy").find("script-src 'sha256-") !=
            std::string::npos);
    const QString html = QString::fromUtf8(bytes(page->body));
    QVERIFY(html.contains(QStringLiteral("<title>x y.avi (+1)</title>")));
    QVERIFY(html.contains(QStringLiteral("<pre class=\"report\">A: 1</pre>")));
    QVERIFY(html.contains(QString(20000, u'R') + QStringLiteral("&lt;script&gt;</pre>")));
    QVERIFY(html.contains(QStringLiteral("<img src=\"http://h/t.png\"")));

    const auto second = client.Post("/generator/prepare.php",
                                    text("mi=B&th=&fn=z.avi&sc=&id=" + exampleId), text(formType));
    QVERIFY(second);
    QCOMPARE(second->status, 200);
    const auto latest = client.Get(text("/generator/?id=" + exampleId));
    QVERIFY(latest);
    QVERIFY(bytes(latest->body).contains("<title>z.avi</title>"));
    QVERIFY(!bytes(latest->body).contains("A: 1"));
    QVERIFY(bytes(latest->body).contains("<a href=\"?id=" + exampleId + "&amp;v=1\">Wersja 1</a>"));

    // Nothing blanks a page: a submission without content is refused and keeps the latest.
    for (const QByteArray &blank : {"id=" + exampleId, "mi=&th=&fn=&sc=&id=" + exampleId}) {
        const auto refused = client.Post("/generator/prepare.php", text(blank), text(formType));
        QVERIFY(refused);
        QCOMPARE(refused->status, 400);
    }
    const auto earlier = client.Get(text("/generator/?id=" + exampleId + "&v=1"));
    QVERIFY(earlier);
    QCOMPARE(earlier->status, 200);
    QVERIFY(bytes(earlier->body).contains("<pre class=\"report\">A: 1</pre>"));
    QVERIFY(bytes(earlier->body).contains("<strong>Wersja 1</strong>"));
    QCOMPARE(bytes(client.Get(text("/generator/?id=" + exampleId + "&v=2"))->body),
             bytes(client.Get(text("/generator/?id=" + exampleId))->body));
    for (const char *missing : {"3", "0", "-1", "x", ""}) {
        const auto none = client.Get(text("/generator/?id=" + exampleId + "&v=" + missing));
        QVERIFY(none);
        QCOMPARE(none->status, 404);
    }
}

void ServerHttpTest::malformedOrUnknownIdsAreRefused_data()
{
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<int>("postStatus");
    QTest::newRow("empty") << QByteArray() << 400;
    QTest::newRow("uppercase") << QByteArray("00112233445566778899AABBCCDDEEFF") << 400;
    QTest::newRow("short") << QByteArray("0011") << 400;
    QTest::newRow("quote") << QByteArray("%27%20OR%201%3D1%20--") << 400;
    QTest::newRow("unknown but valid") << QByteArray("ffeeddccbbaa99887766554433221100") << 200;
}

void ServerHttpTest::malformedOrUnknownIdsAreRefused()
{
    QFETCH(QByteArray, id);
    QFETCH(int, postStatus);
    InProcessServer server;
    QVERIFY(server.isListening());
    httplib::Client client("127.0.0.1", server.port());

    const auto page = client.Get(text("/generator/?id=" + id));
    QVERIFY(page);
    QCOMPARE(page->status, 404);
    QVERIFY(!page->body.empty());

    const auto posted = client.Post("/generator/prepare.php", text("mi=a&th=&fn=&sc=&id=" + id),
                                    "application/x-www-form-urlencoded");
    QVERIFY(posted);
    QCOMPARE(posted->status, postStatus);
    QVERIFY(!posted->body.empty());
}

void ServerHttpTest::noPathLeavesTheImageFolder_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("parent") << QByteArray("/i/../descriptions.sqlite");
    QTest::newRow("encoded slash") << QByteArray("/i/..%2Fdescriptions.sqlite");
    QTest::newRow("encoded dots") << QByteArray("/i/%2e%2e%2fdescriptions.sqlite");
    QTest::newRow("deep") << QByteArray("/i/../../../../../../etc/passwd");
    QTest::newRow("folder itself") << QByteArray("/i/");
    QTest::newRow("dot") << QByteArray("/i/.");
    QTest::newRow("NUL") << QByteArray("/i/a.png%00.png");
}

void ServerHttpTest::noPathLeavesTheImageFolder()
{
    QFETCH(QByteArray, target);
    InProcessServer server;
    QVERIFY(server.isListening());
    const QByteArray reply = rawExchange(
        server.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QVERIFY2(reply.startsWith("HTTP/1.1 404") || reply.startsWith("HTTP/1.1 400"),
             reply.left(40).constData());
    QVERIFY(!reply.contains("SQLite format"));
    QVERIFY(!reply.contains("root:"));
}

void ServerHttpTest::unknownRoutesGetAPage()
{
    InProcessServer server;
    QVERIFY(server.isListening());
    httplib::Client client("127.0.0.1", server.port());
    for (const char *path : {"/nothing", "/up.php", "/generator/prepare.php"}) {
        const auto reply = client.Get(path);
        QVERIFY(reply);
        QCOMPARE(reply->status, 404);
        QVERIFY(bytes(reply->body).contains("<h1>404</h1>"));
    }
    const auto root = client.Get("/");
    QVERIFY(root);
    QCOMPARE(root->status, 200);
}

void ServerHttpTest::imageRangesAreServed_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange"); // with SIZE for the image's size
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("length"); // -1: the whole image
    QTest::newRow("no range") << QByteArray() << 200 << QByteArray() << 0 << -1;
    QTest::newRow("first ten bytes")
        << QByteArray("bytes=0-9") << 206 << QByteArray("bytes 0-9/SIZE") << 0 << 10;
    QTest::newRow("last five bytes")
        << QByteArray("bytes=-5") << 206 << QByteArray("bytes LAST5-LAST/SIZE") << -5 << 5;
    QTest::newRow("start past the end")
        << QByteArray("bytes=99999-") << 416 << QByteArray("bytes */SIZE") << 0 << 0;
    QTest::newRow("two ranges") << QByteArray("bytes=0-1,4-5") << 200 << QByteArray() << 0 << -1;
    QTest::newRow("2000 overlapping ranges")
        << "bytes=0-" + QByteArray(",0-").repeated(1999) << 200 << QByteArray() << 0 << -1;
}

void ServerHttpTest::imageRangesAreServed()
{
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(int, first);
    QFETCH(int, length);
    InProcessServer server;
    QVERIFY(server.isListening());
    const QByteArray image = encodeImage(samplePicture(64, 48), "PNG");
    QVERIFY(image.size() < 99999);
    const std::optional<QString> name = storeImage(server.images(), image);
    QVERIFY(name);

    const QByteArray request = "GET /i/" + name->toLatin1() + " HTTP/1.1\r\nHost: x\r\n" +
                               (range.isNull() ? QByteArray() : "Range: " + range + "\r\n") +
                               "Connection: close\r\n\r\n";
    const RawReply reply = splitReply(rawExchange(server.port(), request));
    QVERIFY2(reply.head.startsWith("HTTP/1.1 " + QByteArray::number(status)),
             reply.head.constData());
    const QByteArray size = QByteArray::number(image.size());
    QCOMPARE(headerOf(reply.head, "Content-Range"),
             QByteArray(contentRange)
                 .replace("LAST5", QByteArray::number(image.size() - 5))
                 .replace("LAST", QByteArray::number(image.size() - 1))
                 .replace("SIZE", size));
    if (status == 416)
        return;
    QCOMPARE(headerOf(reply.head, "Content-Type"), QByteArray("image/png"));
    QCOMPARE(headerOf(reply.head, "Cache-Control"),
             QByteArray("public, max-age=31536000, immutable"));
    QCOMPARE(reply.body,
             length < 0 ? image : image.mid(first < 0 ? image.size() + first : first, length));

    // A reply other than 206 or 416 names no range.
    const RawReply missing = splitReply(rawExchange(
        server.port(), "GET /i/" + QByteArray(64, 'a') + ".png HTTP/1.1\r\nHost: x\r\nRange: " +
                           "bytes=0-1\r\nConnection: close\r\n\r\n"));
    QVERIFY(missing.head.startsWith("HTTP/1.1 404"));
    QCOMPARE(headerOf(missing.head, "Content-Range"), QByteArray());
}

void ServerHttpTest::versionIsServed()
{
    InProcessServer server;
    QVERIFY(server.isListening());
    for (const QByteArray method : {"GET", "HEAD"}) {
        const RawReply reply = splitReply(rawExchange(
            server.port(), method + " /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        QVERIFY2(reply.head.startsWith("HTTP/1.1 200"), reply.head.constData());
        QCOMPARE(headerOf(reply.head, "Content-Type"), QByteArray("text/plain; charset=utf-8"));
        // The version, then the build: the hash of the running binary, here the test's own.
        QFile binary(QStringLiteral("/proc/self/exe"));
        QVERIFY(binary.open(QIODevice::ReadOnly));
        const QByteArray body =
            "opisgen-server " OPISGEN_VERSION "\nbuild sha256:" +
            QCryptographicHash::hash(binary.readAll(), QCryptographicHash::Sha256).toHex() + "\n";
        QCOMPARE(headerOf(reply.head, "Content-Length"), QByteArray::number(body.size()));
        QCOMPARE(reply.body, method == "GET" ? body : QByteArray());
    }
}

void ServerHttpTest::malformedHeadsAreRefused_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    const QByteArray end = "Connection: close\r\n\r\n";
    QTest::newRow("HTTP/1.1 without Host") << "GET / HTTP/1.1\r\n" + end << 400;
    QTest::newRow("two Hosts") << "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n" + end << 400;
    QTest::newRow("header line without a colon")
        << "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n" + end << 400;
    QTest::newRow("control byte in a header")
        << "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x01b\r\n" + end << 400;
    QTest::newRow("request line over the cap")
        << "GET /" + QByteArray(100 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n" + end << 414;
    QTest::newRow("HTTP/1.0 needs no Host") << "GET / HTTP/1.0\r\n" + end << 200;
    QTest::newRow("HTTP/1.2 without Host") << "GET / HTTP/1.2\r\n" + end << 400;
    QTest::newRow("HTTP/1.2 as 1.1") << "GET / HTTP/1.2\r\nHost: x\r\n" + end << 200;
    QTest::newRow("NUL in the path") << "GET /%00.html HTTP/1.1\r\nHost: x\r\n" + end << 400;
    QTest::newRow("NUL in a query value")
        << "GET /?id=" + exampleId + "%00x HTTP/1.1\r\nHost: x\r\n" + end << 400;
    QTest::newRow("NUL in a query name") << "GET /?a%00=1 HTTP/1.1\r\nHost: x\r\n" + end << 400;
    QTest::newRow("absolute form") << "GET http://x:1/version HTTP/1.1\r\nHost: x\r\n" + end << 200;
    QTest::newRow("escaped path") << "GET /%76ersion HTTP/1.1\r\nHost: x\r\n" + end << 200;
}

void ServerHttpTest::malformedHeadsAreRefused()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    InProcessServer server;
    QVERIFY(server.isListening());
    const RawReply reply = splitReply(rawExchange(server.port(), request));
    QVERIFY2(reply.head.startsWith("HTTP/1.1 " + QByteArray::number(status)),
             reply.head.left(40).constData());
    // The idle limit is the engine's own; no Keep-Alive header promises another.
    QCOMPARE(headerOf(reply.head, "Keep-Alive"), QByteArray());
}

void ServerHttpTest::imagesAnswerConditionalRequests_data()
{
    // TAG: the image's entity tag; DATE: its Last-Modified; EARLIER: a second before it.
    QTest::addColumn<QByteArray>("conditions");
    QTest::addColumn<int>("status");
    QTest::newRow("none") << QByteArray() << 200;
    QTest::newRow("its tag") << QByteArray("If-None-Match: TAG\r\n") << 304;
    QTest::newRow("its tag, weak") << QByteArray("If-None-Match: W/TAG\r\n") << 304;
    QTest::newRow("its tag in a list") << QByteArray("If-None-Match: \"x\", TAG\r\n") << 304;
    QTest::newRow("another tag") << QByteArray("If-None-Match: \"x.png\"\r\n") << 200;
    QTest::newRow("its date") << QByteArray("If-Modified-Since: DATE\r\n") << 304;
    QTest::newRow("an earlier date") << QByteArray("If-Modified-Since: EARLIER\r\n") << 200;
    QTest::newRow("another tag and its date")
        << QByteArray("If-None-Match: \"x\"\r\nIf-Modified-Since: DATE\r\n") << 200;
    QTest::newRow("its tag and a range")
        << QByteArray("If-None-Match: TAG\r\nRange: bytes=0-1\r\n") << 304;
}

void ServerHttpTest::imagesAnswerConditionalRequests()
{
    QFETCH(QByteArray, conditions);
    QFETCH(int, status);
    InProcessServer server;
    QVERIFY(server.isListening());
    const QByteArray image = encodeImage(samplePicture(32, 32), "PNG");
    const std::optional<QString> name = storeImage(server.images(), image);
    QVERIFY(name);
    const QByteArray request = "GET /i/" + name->toLatin1() + " HTTP/1.1\r\nHost: x\r\n";
    const RawReply plain =
        splitReply(rawExchange(server.port(), request + "Connection: close\r\n\r\n"));
    const QByteArray tag = headerOf(plain.head, "ETag");
    const QByteArray date = headerOf(plain.head, "Last-Modified");
    QCOMPARE(tag, '"' + name->toLatin1() + '"');
    const std::optional<std::int64_t> modified = parseHttpDate(date.toStdString());
    QVERIFY2(modified, date.constData());
    const QByteArray earlier = QByteArray::fromStdString(httpDate(*modified - 1));

    const RawReply reply =
        splitReply(rawExchange(server.port(), request +
                                                  QByteArray(conditions)
                                                      .replace("TAG", tag)
                                                      .replace("DATE", date)
                                                      .replace("EARLIER", earlier) +
                                                  "Connection: close\r\n\r\n"));
    QVERIFY2(reply.head.startsWith("HTTP/1.1 " + QByteArray::number(status)),
             reply.head.constData());
    QCOMPARE(headerOf(reply.head, "ETag"), tag);
    QCOMPARE(headerOf(reply.head, "Last-Modified"), date);
    QCOMPARE(reply.body, status == 304 ? QByteArray() : image);
    // A length a 304 states is the image's, never the empty body's.
    QCOMPARE(headerOf(reply.head, "Content-Length"), QByteArray::number(image.size()));
}

void ServerHttpTest::readsKeepTheConnection_data()
{
    // IMAGE: the path of a stored image.
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::newRow("root") << QByteArray("/") << 200;
    QTest::newRow("page view") << "/generator/?id=" + exampleId << 200;
    QTest::newRow("missing page") << "/generator/?id=" + QByteArray(32, 'f') << 404;
    QTest::newRow("image") << QByteArray("IMAGE") << 200;
    QTest::newRow("unknown path") << QByteArray("/nothing") << 404;
}

void ServerHttpTest::readsKeepTheConnection()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    InProcessServer server;
    QVERIFY(server.isListening());
    httplib::Client client("127.0.0.1", server.port());
    const auto posted =
        client.Post("/generator/prepare.php", text("mi=A&th=&fn=a.avi&sc=&id=" + exampleId),
                    "application/x-www-form-urlencoded");
    QVERIFY(posted);
    QCOMPARE(posted->status, 200);
    const std::optional<QString> name =
        storeImage(server.images(), encodeImage(samplePicture(8, 8), "PNG"));
    QVERIFY(name);
    target.replace("IMAGE", "/i/" + name->toLatin1());

    // Two requests at once on one connection: the first reply leaves it open for the second.
    const QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n";
    const QByteArray replies =
        rawExchange(server.port(), request + "\r\n" + request + "Connection: close\r\n\r\n");
    const RawReply first = splitReply(replies);
    QVERIFY2(first.head.startsWith("HTTP/1.1 " + QByteArray::number(status)),
             first.head.left(40).constData());
    QCOMPARE(headerOf(first.head, "Connection"), QByteArray());
    QCOMPARE(replies.count("HTTP/1.1 " + QByteArray::number(status) + ' '), 2);
}

void ServerHttpTest::metricsCountRequestsAndRefusals()
{
    InProcessServer server;
    QVERIFY(server.isListening());
    httplib::Client client("127.0.0.1", server.port());
    QVERIFY(client.Get("/"));
    httplib::MultipartFormDataItems form{{"file_0", "not an image", "a.png", "image/png"}};
    const auto refused = client.Post("/up.php", form);
    QVERIFY(refused);
    QCOMPARE(refused->status, 415);

    const auto metrics = client.Get("/metrics");
    QVERIFY(metrics);
    QCOMPARE(metrics->status, 200);
    QCOMPARE(metrics->get_header_value("Content-Type"),
             std::string("text/plain; version=0.0.4; charset=utf-8"));
    const QByteArray text = bytes(metrics->body);
    for (const QByteArray line :
         {"opisgen_requests_total{route=\"/\",status=\"200\"} 1",
          "opisgen_requests_total{route=\"/up.php\",status=\"415\"} 1",
          "opisgen_refusals_total{reason=\"bad_image\"} 1",
          "opisgen_refusals_total{reason=\"busy\"} 0", "opisgen_refusals_total{reason=\"quota\"} 0",
          "opisgen_workers_queued 0", "opisgen_stored_files{store=\"images\"} 0",
          "opisgen_stored_files{store=\"descriptions\"} 0", "# TYPE opisgen_refusals_total counter",
          "# TYPE opisgen_gauge_read_failures_total counter"})
        QVERIFY2(text.contains(line + '\n'), line.constData());
    // The scrape itself may be running on a worker, and so may the end of the upload's task,
    // which resumes its connection before its worker is counted free.
    QVERIFY(QRegularExpression(QStringLiteral("\nopisgen_workers_busy [012]\n"))
                .match(QString::fromUtf8(text))
                .hasMatch());
    QVERIFY(!text.contains("opisgen_gauge_read_failures_total{"));
}

// A database that fails a read is the service's fault, never "no such page" and never part of
// a page: 503 with Retry-After, which a front takes for a reason to ask another instance. What
// /metrics cannot read it leaves out and counts.
void ServerHttpTest::databaseReadErrorsAnswer503()
{
    InProcessServer server;
    QVERIFY(server.isListening());
    httplib::Client client("127.0.0.1", server.port());
    const QByteArray formType = "application/x-www-form-urlencoded";
    for (int version = 1; version <= 3; ++version) {
        const auto posted =
            client.Post("/generator/prepare.php", text("mi=m&th=&fn=a.mkv&sc=&id=" + exampleId),
                        text(formType));
        QVERIFY(posted);
        QCOMPARE(posted->status, 200);
    }
    const QString database = server.dataDir() + QStringLiteral("/descriptions.sqlite");
    const auto expectUnavailable = [&](const QByteArray &target) {
        const auto reply = client.Get(text(target));
        QVERIFY2(reply, target.constData());
        QCOMPARE(reply->status, 503);
        QCOMPARE(reply->get_header_value("Retry-After"), std::string("1"));
    };

    // Broken off after the first rows of the version list.
    QVERIFY(breakSqliteReadsAtVersionOne(database));
    expectUnavailable("/generator/?id=" + exampleId);
    expectUnavailable("/generator/?id=" + exampleId + "&before=3");
    // Gone altogether.
    QVERIFY(removeSqliteVersions(database));
    expectUnavailable("/generator/?id=" + exampleId);
    expectUnavailable("/generator/?id=" + exampleId + "&v=2");
    expectUnavailable("/generator/?id=" + exampleId + "&before=3");

    const auto metrics = client.Get("/metrics");
    QVERIFY(metrics);
    const QByteArray text = bytes(metrics->body);
    for (const QByteArray line :
         {"opisgen_stored_files{store=\"images\"} 0",
          "opisgen_gauge_read_failures_total{gauge=\"opisgen_stored_files\"} 1",
          "opisgen_gauge_read_failures_total{gauge=\"opisgen_stored_bytes\"} 1"})
        QVERIFY2(text.contains(line + '\n'), line.constData());
    QVERIFY(!text.contains("opisgen_stored_files{store=\"descriptions\"}"));
}

void ServerHttpTest::metricsAreForOperatorsOnly_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QStringList>("trusted");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("loopback") << "127.0.0.1" << QStringList{} << true;
    QTest::newRow("another loopback address") << "127.0.0.9" << QStringList{} << true;
    QTest::newRow("IPv6 loopback") << "::1" << QStringList{} << true;
    QTest::newRow("a stranger") << "198.51.100.7" << QStringList{} << false;
    QTest::newRow("a trusted front") << "10.0.0.2" << QStringList{"10.0.0.0/8"} << true;
    QTest::newRow("a mapped stranger")
        << "::ffff:198.51.100.7" << QStringList{"10.0.0.0/8"} << false;
    QTest::newRow("no address") << "" << QStringList{} << false;
}

void ServerHttpTest::metricsAreForOperatorsOnly()
{
    QFETCH(QString, peer);
    QFETCH(QStringList, trusted);
    QFETCH(bool, allowed);
    QList<TrustedProxy> proxies;
    for (const QString &proxy : trusted)
        proxies.append(*parseTrustedProxy(proxy));
    QCOMPARE(isOperatorPeer(peer, proxies), allowed);
}

void ServerHttpTest::metricsAreRefusedToAPeerWithNoAddress()
{
    // A connection with no address at all (a socket pair) is no operator: 403.
    InProcessServer server;
    QVERIFY(server.isListening());
    int pair[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The service takes it once it serves.
    QVERIFY(QTest::qWaitFor([&] { return server.service().serveConnection(pair[0]); }, 30000));
    const QByteArray request = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    QCOMPARE(::write(pair[1], request.constData(), size_t(request.size())), request.size());
    QByteArray reply;
    char buffer[4096];
    for (ssize_t got = 0; (got = ::read(pair[1], buffer, sizeof buffer)) > 0;)
        reply.append(buffer, got);
    ::close(pair[1]);
    QVERIFY2(reply.startsWith("HTTP/1.1 403"), reply.left(40).constData());
}

void ServerHttpTest::metricsTextIsPrometheusText()
{
    const QList<MetricFamily> families{{"a_total",
                                        "counter",
                                        "Help with \\ and\na line.",
                                        {{{{"path", "x\"y\\z\nw"}, {"b", "2"}}, 7}, {{}, 1.5}}},
                                       {"b", "gauge", "Big.", {{{}, 12345678901.0}}}};
    QCOMPARE(prometheusText(families), QByteArray("# HELP a_total Help with \\\\ and\\na line.\n"
                                                  "# TYPE a_total counter\n"
                                                  "a_total{path=\"x\\\"y\\\\z\\nw\",b=\"2\"} 7\n"
                                                  "a_total 1.5\n"
                                                  "# HELP b Big.\n"
                                                  "# TYPE b gauge\n"
                                                  "b 12345678901\n"));
}

QTEST_GUILESS_MAIN(ServerHttpTest)
#include "tst_serverhttp.moc"
