// SPDX-License-Identifier: MIT
// An upload form on any bytes: they are the body of a POST /up.php, written into one end of a
// socket pair whose other end the service serves as it serves every client it accepts, so the
// HTTP library's multipart parser and the upload route read them as they would from a client.
// Besides the sanitizers, every input must get a reply.
#include "server/descriptions/sqlitedescriptionstore.h"
#include "server/images/imagestore.h"
#include "server/service.h"

#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The boundary of the seed corpus's forms.
const char *const boundary = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr qint64 maxBody = 1024 * 1024;

// The service on a data folder of its own, bound (a connection ends when the service stops
// listening) but never accepting: each input comes over its own socket pair instead.
struct Server
{
    QTemporaryDir folder;
    ImageStore images{folder.filePath(QStringLiteral("images"))};
    SqliteDescriptionStore descriptions;
    Service service{images, descriptions, maxBody};

    Server()
    {
        QString error;
        if (!folder.isValid() || !images.open() ||
            !descriptions.open(folder.filePath(QStringLiteral("descriptions.sqlite")), &error) ||
            service.bind(QStringLiteral("127.0.0.1"), 0) <= 0)
            std::abort();
        service.setPublicUrl(QStringLiteral("http://127.0.0.1"));
        service.setLogSink([](const QByteArray &) {});
    }
};

bool writeAll(int socket, const std::string &bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t written = ::send(socket, bytes.data() + done, bytes.size() - done, 0);
        if (written <= 0)
            return false;
        done += std::size_t(written);
    }
    return true;
}

std::string readAll(int socket)
{
    std::string bytes;
    char buffer[16 * 1024];
    ssize_t got = 0;
    while ((got = ::recv(socket, buffer, sizeof buffer, 0)) > 0)
        bytes.append(buffer, std::size_t(got));
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Server server;
    // The whole request waits in the socket's buffer until the service reads it.
    if (size > 64 * 1024)
        return 0;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        std::abort();
    std::string request = "POST /up.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: multipart/form-data; boundary=" +
                          std::string(boundary) + "\r\nContent-Length: " + std::to_string(size) +
                          "\r\n\r\n";
    request.append(reinterpret_cast<const char *>(data), size);
    // The end of the request is the end of the client's writing, so the service never waits
    // for more.
    if (!writeAll(ends[0], request) || ::shutdown(ends[0], SHUT_WR) != 0)
        std::abort();
    server.service.serveConnection(ends[1]);
    const std::string reply = readAll(ends[0]);
    ::close(ends[0]);
    if (reply.rfind("HTTP/1.1 ", 0) != 0)
        std::abort();
    return 0;
}
