// SPDX-License-Identifier: MIT
#include "server/serveroptions.h"

#include <QCommandLineParser>
#include <QHostAddress>
#include <QStandardPaths>
#include <QUrl>
#include <limits>

namespace {

// Declares the command line of the service and turns what was parsed into a ServerOptions or one
// error message. The same parser must go through addServerOptions first, because readServerOptions
// looks up its values by the names declared there. Most defaults are registered as text, so they
// pass the same conversions and range checks as typed values; the data folder and the public URL
// are filled in by code instead. The base of the links is completed last, by publicBaseUrl, once
// the port in use is known.
const QString addressOption = QStringLiteral("address");
const QString portOption = QStringLiteral("port");
const QString dataDirOption = QStringLiteral("data-dir");
const QString publicUrlOption = QStringLiteral("public-url");
const QString maxBodyOption = QStringLiteral("max-body");
const QString quotaOption = QStringLiteral("quota-per-hour");
const QString trustedProxyOption = QStringLiteral("trusted-proxy");
const QString subscriberPrefixOption = QStringLiteral("subscriber-prefix");
const QString subscriberFactorOption = QStringLiteral("subscriber-factor");
const QString minFreeOption = QStringLiteral("min-free");
const QString minFreeInodesOption = QStringLiteral("min-free-inodes");
const QString versionsOption = QStringLiteral("versions-per-hour");
const QString pruneOption = QStringLiteral("prune");
const QString graceOption = QStringLiteral("grace");
const QString statsOption = QStringLiteral("stats");

// Where each default comes from is told in the README, with the figures behind it.
// Five 50-file runs of 4K films an hour (each about 165 MB: 50 sheets of up to 2 MB, three
// 4K screenshots, 4 MiB of reports).
const QString defaultQuota = QStringLiteral("1G");
// Enough for a few runs on a desktop's nearly full disk, which a percentage would refuse.
const QString defaultMinFree = QStringLiteral("1G");
// Every image takes an inode, and a disk of many small images runs out of them with bytes to
// spare. While uploads are refused the system still needs some: the database's journal and
// temporary files, logs, package updates, a --prune run. 10,000 is 1.5% of the inodes of a
// 10 GB ext4 (655,360) and 15% of a 1 GB one.
const QString defaultMinFreeInodes = QStringLiteral("10000");
// A user re-running a batch a few times an hour stays far below it.
const QString defaultVersions = QStringLiteral("20");
// Time for a run's uploads to be described, and for a failed run to be run again.
const QString defaultGrace = QStringLiteral("2");
// A bound, not a policy: no image is ever kept that long unlinked on purpose.
constexpr int maxGraceDays = 36500;
// A subscriber of this many clients is as many as a /56 has links.
constexpr unsigned maxSubscriberFactor = 256;

// Qt builds this path from the organisation and application names, so they must be set before the
// options are added, where the help text shows it, and still be the same when they are read.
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
    // Entries with a value name take a value; --prune and --stats have none and are plain
    // switches. The data folder and the public URL get no default here, so that their absence can
    // be told when reading.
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
        {quotaOption,
         QStringLiteral("Bytes of images and descriptions one client address may store per "
                        "rolling hour, K/M/G/T allowed; 0 for no limit (default: %1).")
             .arg(defaultQuota),
         QStringLiteral("bytes"), defaultQuota},
        {trustedProxyOption,
         QStringLiteral("Address or network of a front (nginx) whose X-Forwarded-For and "
                        "X-Real-IP name the client; repeatable (default: none, the connecting "
                        "address is the client)."),
         QStringLiteral("address")},
        {subscriberPrefixOption,
         QStringLiteral("Prefix length of the IPv6 network of one subscriber, whose /64s are "
                        "also counted together; 16 to 63 (default: %1).")
             .arg(limits::subscriberPrefixLength),
         QStringLiteral("length"), QString::number(limits::subscriberPrefixLength)},
        {subscriberFactorOption,
         QStringLiteral("How many clients' quota, connections and share of the workers one "
                        "subscriber's /64s get together; 1 to %1 (default: %2).")
             .arg(maxSubscriberFactor)
             .arg(limits::subscriberFactor),
         QStringLiteral("count"), QString::number(limits::subscriberFactor)},
        {minFreeOption,
         QStringLiteral("Free space to leave in the data and image folders; below it uploads "
                        "and submissions get 507. K/M/G/T allowed; 0 for none (default: %1).")
             .arg(defaultMinFree),
         QStringLiteral("bytes"), defaultMinFree},
        {minFreeInodesOption,
         QStringLiteral("Free inodes (files) to leave on the file systems of the data and image "
                        "folders; below it uploads and submissions get 507. 0 for none "
                        "(default: %1).")
             .arg(defaultMinFreeInodes),
         QStringLiteral("count"), defaultMinFreeInodes},
        {versionsOption,
         QStringLiteral("New versions of one description per rolling hour; 0 for no limit "
                        "(default: %1).")
             .arg(defaultVersions),
         QStringLiteral("count"), defaultVersions},
        {pruneOption,
         QStringLiteral("Remove the images no version of any description links to and older "
                        "than --grace, print what was removed, then end.")},
        {graceOption,
         QStringLiteral("With --prune: days an unlinked image is kept (default: %1).")
             .arg(defaultGrace),
         QStringLiteral("days"), defaultGrace},
        {statsOption,
         QStringLiteral("Print the pages, versions and images stored, their bytes and the free "
                        "space, then end.")},
    });
}

// Reads a whole number with an optional unit of either case: "1G" is split into 1 and a scale of
// 2^30, giving 1073741824. Empty text, a unit alone, a fraction, a negative count or a product too
// large for qint64 gives nullopt.
std::optional<qint64> parseByteCount(const QString &text)
{
    static const QString units = QStringLiteral("KMGT");
    QString digits = text.trimmed();
    qint64 scale = 1;
    if (!digits.isEmpty()) {
        const qsizetype unit = units.indexOf(digits.back().toUpper());
        if (unit >= 0) {
            // The position in "KMGT" gives the power of 1024: K at 0 shifts by 10, T at 3 by 40.
            // The cast comes first because a shift by 40 does not fit an int.
            scale = qint64(1) << (10 * (unit + 1));
            digits.chop(1);
        }
    }
    bool ok = false;
    const qint64 count = digits.toLongLong(&ok);
    // toLongLong would take a leading plus, so it is refused by hand. The limit is divided by the
    // scale because testing the product would already overflow: with G, 8589934591 is the largest
    // count that passes.
    if (!ok || count < 0 || digits.startsWith(u'+') ||
        count > std::numeric_limits<qint64>::max() / scale)
        return std::nullopt;
    return count * scale;
}

// Stops at the first bad setting, writes its message to error and returns nullopt, so error must
// point to a string. On success error is left untouched.
std::optional<ServerOptions> readServerOptions(const QCommandLineParser &parser, QString *error)
{
    // A stray word is an error rather than ignored: "prune" typed without its dashes would
    // otherwise start the service.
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
    // The range is tested on the wider type, since 65536 cut down to quint16 would become 0, which
    // asks for a free port.
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535) {
        *error = QStringLiteral("--port must be a number from 0 to 65535");
        return std::nullopt;
    }
    options.port = quint16(port);
    // Zero is refused here, unlike the quota and the free space, where it switches the limit off.
    options.maxBody = parser.value(maxBodyOption).toLongLong(&ok);
    if (!ok || options.maxBody <= 0) {
        *error = QStringLiteral("--max-body must be a positive number of bytes");
        return std::nullopt;
    }
    const std::optional<qint64> quota = parseByteCount(parser.value(quotaOption));
    const std::optional<qint64> minFree = parseByteCount(parser.value(minFreeOption));
    // Both counts are parsed before either is tested, and one message serves both. If both are bad
    // it names the quota.
    if (!quota || !minFree) {
        *error = QStringLiteral("--%1 must be a number of bytes, optionally followed by K, M, G "
                                "or T")
                     .arg(quota ? minFreeOption : quotaOption);
        return std::nullopt;
    }
    options.quotaPerHour = *quota;
    options.minFree = *minFree;
    // The option may be given several times. One bad value ends the reading instead of being
    // skipped, because the clients behind a front left out of the list would all count as that
    // front's address.
    for (const QString &value : parser.values(trustedProxyOption)) {
        const std::optional<TrustedProxy> proxy = parseTrustedProxy(value);
        if (!proxy) {
            *error = QStringLiteral("--trusted-proxy %1 is not an address or a network "
                                    "(ADDRESS/PREFIX)")
                         .arg(value);
            return std::nullopt;
        }
        options.trustedProxies.append(*proxy);
    }
    // The prefix has to be shorter than the /64 of a single client to group anything: a /63 holds
    // two of them, a /56 holds 2^8 = 256.
    options.subscribers.prefixLength = parser.value(subscriberPrefixOption).toInt(&ok);
    if (!ok || !isSubscriberPrefix(options.subscribers.prefixLength)) {
        *error = QStringLiteral("--subscriber-prefix must be a prefix length from 16 to 63");
        return std::nullopt;
    }
    // An unsigned conversion already fails on a negative number. A factor of 1 gives a whole
    // subscriber no more than one client gets.
    options.subscribers.factor = parser.value(subscriberFactorOption).toUInt(&ok);
    if (!ok || options.subscribers.factor < 1 || options.subscribers.factor > maxSubscriberFactor) {
        *error = QStringLiteral("--subscriber-factor must be a number from 1 to %1")
                     .arg(maxSubscriberFactor);
        return std::nullopt;
    }
    // A plain count, not read by parseByteCount, so a unit such as in "10K" is an error here.
    options.minFreeInodes = parser.value(minFreeInodesOption).toLongLong(&ok);
    if (!ok || options.minFreeInodes < 0) {
        *error = QStringLiteral("--min-free-inodes must be a number, 0 for none");
        return std::nullopt;
    }
    options.versionsPerHour = parser.value(versionsOption).toInt(&ok);
    if (!ok || options.versionsPerHour < 0) {
        *error = QStringLiteral("--versions-per-hour must be a number, 0 for no limit");
        return std::nullopt;
    }
    // Checked even without --prune, so a bad --grace stops any run. Zero is allowed and keeps
    // unlinked images for no days at all.
    options.graceDays = parser.value(graceOption).toInt(&ok);
    if (!ok || options.graceDays < 0 || options.graceDays > maxGraceDays) {
        *error = QStringLiteral("--grace must be a number of days from 0 to %1").arg(maxGraceDays);
        return std::nullopt;
    }
    options.prune = parser.isSet(pruneOption);
    options.stats = parser.isSet(statsOption);
    // Neither switch wins over the other, so that nobody who asked for figures has images removed
    // as well.
    if (options.prune && options.stats) {
        *error = QStringLiteral("--prune and --stats are separate runs; give one of them");
        return std::nullopt;
    }
    // An empty value is treated like a missing option, so the folder is never left as an empty
    // path.
    options.dataDir = parser.value(dataDirOption);
    if (options.dataDir.isEmpty())
        options.dataDir = defaultDataDir();
    // Asking isSet keeps a bad URL apart from a missing one: both would leave publicUrl empty, but
    // only a missing one may fall back to the listening address.
    if (parser.isSet(publicUrlOption)) {
        options.publicUrl = normalizedPublicUrl(parser.value(publicUrlOption));
        if (options.publicUrl.isEmpty()) {
            *error = QStringLiteral("--public-url must be an http or https URL without query, "
                                    "fragment, quotes, & or <>");
            return std::nullopt;
        }
    }
    // Has to follow the reading of --public-url, which lifts this demand. The wildcard address is
    // not a loopback one either, so listening on all interfaces needs the URL too.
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

// QHostAddress parses numeric addresses and looks no name up, so "localhost" is compared by hand.
// Any other host name counts as not loopback, even if it resolves to this machine.
bool isLoopbackAddress(const QString &address)
{
    if (address.compare(u"localhost", Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress host(address);
    return !host.isNull() && host.isLoopback();
}

// Takes the port really listened on instead of options.port, which may be 0 when the system was to
// pick one.
QString publicBaseUrl(const ServerOptions &options, quint16 listeningPort)
{
    if (!options.publicUrl.isEmpty())
        return options.publicUrl;
    // An IPv6 address needs brackets in a URL, or its colons could not be told from the one before
    // the port.
    const QString host =
        options.address.contains(u':') ? u'[' + options.address + u']' : options.address;
    return QStringLiteral("http://%1:%2").arg(host).arg(listeningPort);
}

// Returns the URL in the form links are built on, or an empty string when it cannot be used, which
// readServerOptions reports as an error.
QString normalizedPublicUrl(const QString &text)
{
    // Strict mode rejects malformed text, where the tolerant default would try to repair it and
    // hand out links that differ from what was typed.
    const QUrl url(text, QUrl::StrictMode);
    // A query or fragment would swallow the path appended for each link, and a user name or
    // password would be handed out with every one of them.
    if (!url.isValid() || url.host().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !url.userInfo().isEmpty())
        return {};
    // QUrl gives the scheme in lower case, so a URL typed with "HTTPS" passes as well.
    if (url.scheme() != u"http" && url.scheme() != u"https")
        return {};
    QString normalized = url.toString(QUrl::FullyEncoded);
    // Links append a path that starts with a slash, so a base ending in one would double it. The
    // loop takes off several: a path of "/img//" becomes "/img".
    while (normalized.endsWith(u'/'))
        normalized.chop(1);
    // Links go into HTML attributes that the tool reads without unescaping.
    for (const QChar c : normalized) {
        // Encoding does not make this test needless: & and ' are legal in a path and come through
        // FullyEncoded unchanged. The URL is refused rather than escaped, since an escaped link
        // would be read back wrongly.
        if (c == u'"' || c == u'\'' || c == u'&' || c == u'<' || c == u'>' || c.isSpace())
            return {};
    }
    return normalized;
}
