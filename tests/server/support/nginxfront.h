// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// Debian's nginx in front of the service for a test: a site file from dist/nginx/ inside a
// minimal main configuration, everything (configuration, logs, temporary files, pid) in a
// temporary prefix, listening on a free loopback port. Stopped when destroyed.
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

    // Starts nginx with the site, its "listen 80;" moved to the free port and each text of
    // replacements replaced (the instances' addresses, for instance), and waits until it
    // accepts connections; false and why otherwise, also when a text to replace is not there.
    bool start(const QString &siteFile, const Replacements &replacements, QString *error);

    int port() const { return m_port; }
    QByteArray errorLog() const;

private:
    QTemporaryDir m_prefix;
    QProcess m_process;
    int m_port = 0;
};
