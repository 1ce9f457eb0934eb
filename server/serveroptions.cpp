// SPDX-License-Identifier: MIT
#include "server/serveroptions.h"

#include <QCommandLineParser>
#include <QHostAddress>
#include <QStandardPaths>
#include <QUrl>

namespace {

const QString addressOption = QStringLiteral("address");
const QString portOption = QStringLiteral("port");
const QString dataDirOption = QStringLiteral("data-dir");
const QString publicUrlOption = QStringLiteral("public-url");
const QString maxBodyOption = QStringLiteral("max-body");

QString defaultDataDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

} // namespace

void addServerOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Local image host and description service for opisgen."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({
        {addressOption,
         QStringLiteral("Address to listen on (default: 127.0.0.1). Any other than a loopback "
                        "address needs --public-url."),
         QStringLiteral("address"), QStringLiteral("127.0.0.1")},
        {portOption, QStringLiteral("Port to listen on; 0 picks a free one (default: 8765)."),
         QStringLiteral("port"), QStringLiteral("8765")},
        {dataDirOption,
         QStringLiteral("Folder of the images and the descriptions (default: %1).")
             .arg(defaultDataDir()),
         QStringLiteral("dir")},
        {publicUrlOption,
         QStringLiteral("Base URL of the links handed out (default: http://ADDRESS:PORT)."),
         QStringLiteral("url")},
        {maxBodyOption,
         QStringLiteral("Largest request body in bytes (default: 33554432, 32 MiB)."),
         QStringLiteral("bytes"), QStringLiteral("33554432")},
    });
}

std::optional<ServerOptions> readServerOptions(const QCommandLineParser &parser, QString *error)
{
    if (!parser.positionalArguments().isEmpty()) {
        *error =
            QStringLiteral("unexpected argument \"%1\"; every setting is an option, see --help")
                .arg(parser.positionalArguments().constFirst());
        return std::nullopt;
    }
    ServerOptions options;
    options.address = parser.value(addressOption);
    if (options.address.isEmpty()) {
        *error = QStringLiteral("--address must not be empty");
        return std::nullopt;
    }
    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535) {
        *error = QStringLiteral("--port must be a number from 0 to 65535");
        return std::nullopt;
    }
    options.port = quint16(port);
    options.maxBody = parser.value(maxBodyOption).toLongLong(&ok);
    if (!ok || options.maxBody <= 0) {
        *error = QStringLiteral("--max-body must be a positive number of bytes");
        return std::nullopt;
    }
    options.dataDir = parser.value(dataDirOption);
    if (options.dataDir.isEmpty())
        options.dataDir = defaultDataDir();
    if (parser.isSet(publicUrlOption)) {
        options.publicUrl = normalizedPublicUrl(parser.value(publicUrlOption));
        if (options.publicUrl.isEmpty()) {
            *error = QStringLiteral("--public-url must be an http or https URL without query, "
                                    "fragment, quotes, & or <>");
            return std::nullopt;
        }
    }
    if (options.publicUrl.isEmpty() && !isLoopbackAddress(options.address)) {
        *error =
            QStringLiteral("--address %1 is not a loopback address, so the links made from it "
                           "(http://%1:PORT/i/...) would not work for the clients that reach the "
                           "service; pass --public-url with the address they use, e.g. "
                           "--public-url https://images.example.org")
                .arg(options.address);
        return std::nullopt;
    }
    return options;
}

bool isLoopbackAddress(const QString &address)
{
    if (address.compare(u"localhost", Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress host(address);
    return !host.isNull() && host.isLoopback();
}

QString publicBaseUrl(const ServerOptions &options, quint16 listeningPort)
{
    if (!options.publicUrl.isEmpty())
        return options.publicUrl;
    const QString host =
        options.address.contains(u':') ? u'[' + options.address + u']' : options.address;
    return QStringLiteral("http://%1:%2").arg(host).arg(listeningPort);
}

QString normalizedPublicUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !url.userInfo().isEmpty())
        return {};
    if (url.scheme() != u"http" && url.scheme() != u"https")
        return {};
    QString normalized = url.toString(QUrl::FullyEncoded);
    while (normalized.endsWith(u'/'))
        normalized.chop(1);
    // Links go into HTML attributes that the tool reads without unescaping.
    for (const QChar c : normalized) {
        if (c == u'"' || c == u'\'' || c == u'&' || c == u'<' || c == u'>' || c.isSpace())
            return {};
    }
    return normalized;
}
