// SPDX-License-Identifier: MIT
#pragma once

#include "server/clients/clientaddress.h"
#include "server/clients/subscriber.h"

#include <QList>
#include <QString>
#include <optional>

class QCommandLineParser;

struct ServerOptions
{
    QString address;
    quint16 port = 0;
    QString dataDir;
    QString publicUrl; // empty: made from the address and the port that is listened on
    qint64 maxBody = 0;
    qint64 quotaPerHour = 0; // 0: no quota
    QList<TrustedProxy> trustedProxies;
    SubscriberRule subscribers;
    qint64 minFree = 0;       // 0: no floor
    qint64 minFreeInodes = 0; // 0: no floor
    int versionsPerHour = 0;  // 0: no limit
    bool prune = false;
    int graceDays = 0;
    bool stats = false;
};

// Adds --address, --port, --data-dir, --public-url, --max-body, the storage limits
// (--quota-per-hour, --trusted-proxy, --subscriber-prefix, --subscriber-factor, --min-free,
// --min-free-inodes,
// --versions-per-hour), --prune with --grace,
// --stats, --help and --version.
void addServerOptions(QCommandLineParser &parser);

// The options of a parsed command line with their defaults, or nothing and the reason when a
// value is not usable, an argument is not an option, or the address is reachable from other
// machines while the links would be made from it.
std::optional<ServerOptions> readServerOptions(const QCommandLineParser &parser, QString *error);

// Whether only this machine reaches the service on this address ("localhost" or a loopback
// address; a wildcard or a host name is not).
bool isLoopbackAddress(const QString &address);

// The base of every link the server hands out, without a trailing "/".
QString publicBaseUrl(const ServerOptions &options, quint16 listeningPort);

// The given public URL in the form links are built from, or an empty text when it is not an
// http(s) URL that can stand in an HTML attribute unchanged.
QString normalizedPublicUrl(const QString &url);

// A byte count as the options take it: digits, optionally followed by K, M, G or T (powers of
// 1024); nothing when it is not one or is negative.
std::optional<qint64> parseByteCount(const QString &text);
