// SPDX-License-Identifier: MIT
#include "nginxfront.h"

#include "loopbackport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <unistd.h>
#include <utility>

namespace {

// Runs nginx as a child process on edited copies of the shipped configuration, all kept in a
// temporary prefix. Starting reads the site and stream files, applies the text replacements in
// memory, writes the results beside a generated main configuration, launches nginx and polls both
// listening ports. Each failing step fills the caller's error text and stops there. The destructor
// ends the process before the members go, so the prefix is removed only after nginx has been given
// time to leave it.
const QString nginxBinary = QStringLiteral("/usr/sbin/nginx");
// Where the shipped stream passes connections to the shipped site.
constexpr int sitePort = 8764;

// The count written must equal the size, so a short write and the -1 of a failed one both give
// false.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

NginxFront::~NginxFront()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // SIGTERM lets the nginx master end its workers itself; killing the master comes only after 60
    // seconds without an exit.
    m_process.terminate();
    if (!m_process.waitForFinished(60000))
        m_process.kill();
    m_process.waitForFinished(60000);
}

QString NginxFront::unavailableReason()
{
    if (!QFile::exists(nginxBinary))
        return QStringLiteral("nginx is not installed (%1 is missing; scripts/setup installs "
                              "the Debian package nginx-light)")
            .arg(nginxBinary);
    // The main configuration written by start() takes its modules from this folder, and without
    // the stream module nginx would reject the stream block.
    if (!QFile::exists(QStringLiteral("/etc/nginx/modules-enabled/50-mod-stream.conf")))
        return QStringLiteral("nginx's stream module is not enabled (scripts/setup installs the "
                              "Debian package libnginx-mod-stream)");
    return {};
}

// Works once per object: the link to the modules stays in the prefix, and QFile::link does not
// replace an existing entry, so a second call fails there.
bool NginxFront::start(const QString &siteFile, const Replacements &replacements, QString *error)
{
    QFile site(siteFile);
    if (!site.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read ") + siteFile;
        return false;
    }
    // The stream file is looked up in the folder of siteFile, so the two must lie side by side.
    QFile streamFile(QFileInfo(siteFile).dir().filePath(QStringLiteral("opisgen-stream.conf")));
    if (!streamFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read ") + streamFile.fileName();
        return false;
    }
    m_port = freeLoopbackPort();
    QString stream = QString::fromUtf8(streamFile.readAll());
    Replacements streamReplacements{{QStringLiteral("        listen 80;\n"),
                                     QStringLiteral("        listen 127.0.0.1:%1;\n").arg(m_port)},
                                    {QStringLiteral("        listen [::]:80;\n"), QString()}};
    QString text = QString::fromUtf8(site.readAll());
    for (auto [file, changes] : {std::pair{&stream, streamReplacements}, {&text, replacements}}) {
        // Replacements run in list order on the text left by the earlier ones, and each changes
        // every occurrence, so their order matters when one produces text that another looks for.
        for (const auto &[from, to] : changes) {
            // A file that no longer holds the text would be tested unchanged, not as meant.
            if (!file->contains(from)) {
                *error = QStringLiteral("the configuration no longer has ") + from;
                return false;
            }
            file->replace(from, to);
        }
    }

    const QDir prefix(m_prefix.path());
    // As root the workers would switch to an account that cannot enter the private prefix.
    const QString user = ::geteuid() == 0 ? QStringLiteral("user root;") : QString();
    // The modules Debian enables (the stream's among them) as its own main configuration loads
    // them; they name their files relative to the prefix.
    const QString main = QStringLiteral("%1\n"
                                        "include /etc/nginx/modules-enabled/*.conf;\n"
                                        "worker_processes 2;\n"
                                        "pid %2/nginx.pid;\n"
                                        "error_log %2/error.log info;\n"
                                        "events { worker_connections 1024; }\n"
                                        "include %2/stream.conf;\n"
                                        "http {\n"
                                        "    access_log %2/access.log;\n"
                                        "    client_body_temp_path %2/body;\n"
                                        "    proxy_temp_path %2/proxy;\n"
                                        "    fastcgi_temp_path %2/fastcgi;\n"
                                        "    uwsgi_temp_path %2/uwsgi;\n"
                                        "    scgi_temp_path %2/scgi;\n"
                                        "    include %2/site.conf;\n"
                                        "}\n")
                             .arg(user, prefix.path());
    // Module paths such as "modules/..." are resolved against the prefix given with -p, so the
    // link makes them lead to the installed modules.
    if (!QFile::link(QStringLiteral("/usr/lib/nginx/modules"),
                     prefix.filePath(QStringLiteral("modules"))) ||
        !writeFile(prefix.filePath(QStringLiteral("site.conf")), text.toUtf8()) ||
        !writeFile(prefix.filePath(QStringLiteral("stream.conf")), stream.toUtf8()) ||
        !writeFile(prefix.filePath(QStringLiteral("nginx.conf")), main.toUtf8())) {
        *error = QStringLiteral("cannot write the configuration");
        return false;
    }
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // With "daemon off;" nginx stays in the foreground, so m_process is the master itself and its
    // state and signals are the server's. The -e option sends messages from before the
    // configuration is read to the same log that errorLog() returns.
    m_process.start(nginxBinary,
                    {"-p", prefix.path(), "-e", prefix.filePath("error.log"), "-c",
                     prefix.filePath(QStringLiteral("nginx.conf")), "-g", "daemon off;"});
    // A started process may still fail on its configuration, so success also needs both ports to
    // accept: the stream's free one and the site's fixed one.
    if (!m_process.waitForStarted(60000) || !waitUntilListening(m_port, 60000) ||
        !waitUntilListening(sitePort, 60000)) {
        *error = QStringLiteral("nginx did not start: ") +
                 QString::fromLocal8Bit(m_process.readAll() + errorLog());
        return false;
    }
    return true;
}

QByteArray NginxFront::errorLog() const
{
    QFile log(QDir(m_prefix.path()).filePath(QStringLiteral("error.log")));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}
