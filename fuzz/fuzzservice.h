// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/sqlitedescriptionstore.h"
#include "server/images/imagestore.h"
#include "server/service.h"

#include <QDir>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// The running service on a data folder of its own, with a small largest body. Each input comes
// over a socket pair of its own, one end handed to the service as a client it accepted.
class FuzzedService
{
public:
    // The boundary of the seed corpus's forms.
    static constexpr const char *boundary = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    static constexpr qint64 maxBody = 1024 * 1024;

    FuzzedService()
    {
        QString error;
        if (!m_folder.isValid() || !m_images.open() ||
            !m_descriptions.open(m_folder.filePath(QStringLiteral("descriptions.sqlite")),
                                 &error) ||
            m_service.bind(QStringLiteral("127.0.0.1"), 0) <= 0)
            std::abort();
        m_service.setPublicUrl(QStringLiteral("http://127.0.0.1"));
        m_service.setLogSink([](const QByteArray &) {});
        m_thread = std::thread([this] { m_service.serve(); });
    }

    ~FuzzedService()
    {
        m_service.stop();
        m_thread.join();
    }

    // Writes the whole request and returns all the service sent until it closed the connection.
    // With `endWriting` the client's side is shut down after the request, so that the service
    // never waits for more of a body; the engine then takes the client for gone and may close
    // without a reply. Without it the request must be whole and ask for the connection to close.
    std::string exchange(const std::string &request, bool endWriting)
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
            std::abort();
        // The service may not have started yet; it takes the connection once it has.
        while (!m_service.serveConnection(ends[1]))
            std::this_thread::yield();
        // libFuzzer's timeout is a SIGALRM every few seconds without SA_RESTART: a send or recv
        // it interrupts is retried, or the exchange would end early with no reply read.
        for (std::size_t done = 0; done < request.size();) {
            const ssize_t written =
                ::send(ends[0], request.data() + done, request.size() - done, MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            done += std::size_t(written);
        }
        if (endWriting)
            ::shutdown(ends[0], SHUT_WR);
        std::string reply;
        char buffer[16 * 1024];
        for (;;) {
            const ssize_t got = ::recv(ends[0], buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            reply.append(buffer, std::size_t(got));
        }
        ::close(ends[0]);
        return reply;
    }

    qint64 largestStoredImage() const
    {
        qint64 largest = 0;
        for (const QFileInfo &file :
             QDir(m_folder.filePath(QStringLiteral("images"))).entryInfoList(QDir::Files))
            largest = std::max(largest, file.size());
        return largest;
    }

private:
    QTemporaryDir m_folder;
    ImageStore m_images{m_folder.filePath(QStringLiteral("images"))};
    SqliteDescriptionStore m_descriptions;
    Service m_service{m_images, m_descriptions, maxBody};
    std::thread m_thread;
};
