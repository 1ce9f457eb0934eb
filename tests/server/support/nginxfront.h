// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// Debian's nginx in front of the service for a test, as shipped: a site file from dist/nginx/
// behind opisgen-stream.conf beside it, inside a minimal main configuration that loads Debian's
// enabled modules, everything (configuration, logs, temporary files, pid) in a temporary prefix,
// the stream listening on a free loopback port. The site listens on its own fixed loopback port,
// so tests that start nginx hold a CTest resource lock. Stopped when destroyed.
class NginxFront
{
public:
    using Replacements = QList<QPair<QString, QString>>;

    NginxFront() = default;
    ~NginxFront();
    NginxFront(const NginxFront &) = delete;
    NginxFront &operator=(const NginxFront &) = delete;

    // Why nginx cannot be run on this machine, for a skip message; empty when it can.
    static QString unavailableReason();

    // Starts nginx with the site, the stream's "listen 80;" moved to the free port (its IPv6
    // listen left out) and each text of replacements replaced in the site (the instances'
    // addresses, for instance), and waits until it accepts connections; false and why otherwise,
    // also when a text to replace is not there.
    bool start(const QString &siteFile, const Replacements &replacements, QString *error);

    int port() const { return m_port; }
    QByteArray errorLog() const;

private:
    QTemporaryDir m_prefix;
    QProcess m_process;
    int m_port = 0;
};
