// SPDX-License-Identifier: MIT
#include "server/descriptions/databaseoptions.h"
#include "server/descriptions/descriptiondatabase.h"
#include "server/images/imagestore.h"
#include "server/serveroptions.h"
#include "server/service.h"
#include "server/storage/diskusage.h"
#include "server/storage/postgresbytequota.h"
#include "server/storage/retention.h"
#include "server/storage/storageguard.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

namespace {

void say(const QString &message)
{
    std::fprintf(stderr, "opisgen-server: %s\n", qPrintable(message));
}

int fail(const QString &message)
{
    say(message);
    return 1;
}

void print(const QString &text)
{
    std::fputs(qPrintable(text), stdout);
    std::fflush(stdout);
}

int printUsage(ImageStore &images, DescriptionStore &descriptions, const QStringList &folders)
{
    const DiskUsage usage = readDiskUsage(images, descriptions, folders);
    if (!usage.descriptions)
        return fail(QStringLiteral("cannot read the descriptions"));
    print(diskUsageText(usage));
    return 0;
}

int prune(ImageStore &images, DescriptionStore &descriptions, int graceDays)
{
    const PruneReport report = pruneImages(images, descriptions, qint64(graceDays) * 86400,
                                           QDateTime::currentSecsSinceEpoch());
    if (!report.complete)
        return fail(QStringLiteral("cannot read the descriptions' links; nothing was removed"));
    for (const QString &name : report.removed)
        print(QStringLiteral("removed %1\n").arg(name));
    print(QStringLiteral("removed %1 images no page links to, older than %2 days; freed %3\n")
              .arg(report.removed.size())
              .arg(graceDays)
              .arg(byteCountText(report.bytesFreed)));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // SIGTERM and SIGINT are taken by one waiting thread, so every other thread, the pool
    // included, never sees them and the server stops from ordinary code.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // glibc raises its threshold for mapping large blocks each time one is freed, after which
    // the next bodies of that size come from the heap of their engine thread and stay there
    // when freed; with 16 threads that is memory never returned. A fixed threshold keeps every
    // large buffer mapped on its own, and returned when freed.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

    // A connection is a file descriptor: the soft limit (often 1024) is raised to the hard one,
    // from which the connection caps are sized.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("opisgen-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(OPISGEN_VERSION));

    QCommandLineParser parser;
    addServerOptions(parser);
    addDatabaseOptions(parser);
    // Every usage error, an unknown option too, ends with exit code 2.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "opisgen-server: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    QString error;
    const std::optional<ServerOptions> options = readServerOptions(parser, &error);
    const std::optional<DatabaseOptions> database =
        options ? readDatabaseOptions(parser, &error) : std::nullopt;
    if (!options || !database) {
        std::fprintf(stderr, "opisgen-server: %s\n", qPrintable(error));
        return 2;
    }
    for (const QString &url : {database->url, database->migrateTo}) {
        if (urlCarriesPassword(url))
            say(QStringLiteral("warning: the password in the database URL can be read by every "
                               "user of this machine; put it in ~/.pgpass instead"));
    }
    if (!database->migrateTo.isEmpty()) {
        return migrateDescriptions(*database, options->dataDir, say, &error)
                   ? 0
                   : fail(QStringLiteral("cannot copy the descriptions: %1").arg(error));
    }

    const QDir dataDir(options->dataDir);
    ImageStore images(dataDir.filePath(QStringLiteral("images")));
    if (!images.open())
        return fail(QStringLiteral("cannot create %1 or lock this instance's file in it")
                        .arg(dataDir.filePath("images")));
    const std::unique_ptr<DescriptionStore> descriptions =
        openDescriptionStore(*database, options->dataDir, say, &error);
    if (!descriptions)
        return fail(QStringLiteral("cannot open the descriptions: %1").arg(error));

    const QStringList folders{dataDir.filePath(QStringLiteral("images")), options->dataDir};
    if (options->stats)
        return printUsage(images, *descriptions, folders);
    if (options->prune)
        return prune(images, *descriptions, options->graceDays);

    // With PostgreSQL the instances share the database, and with it each client's quota.
    std::shared_ptr<ByteQuota> sharedQuota;
    if (!database->url.isEmpty()) {
        auto quota = std::make_shared<PostgresByteQuota>(database->url, options->quotaPerHour, say,
                                                         options->subscribers);
        if (!quota->open(&error))
            return fail(QStringLiteral("cannot open the quota in the database: %1").arg(error));
        sharedQuota = quota;
    }
    Service service(images, *descriptions, options->maxBody, options->subscribers);
    service.setStorageLimits({options->quotaPerHour, options->trustedProxies, options->subscribers,
                              options->minFree, options->minFreeInodes, folders,
                              options->versionsPerHour, sharedQuota});
    const int port = service.bind(options->address, options->port);
    if (port < 0)
        return fail(
            QStringLiteral("cannot listen on %1:%2").arg(options->address).arg(options->port));
    service.setPublicUrl(publicBaseUrl(*options, quint16(port)));

    std::thread stopper([&service, &stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        service.stop();
    });

    const QString host =
        options->address.contains(u':') ? u'[' + options->address + u']' : options->address;
    std::printf("opisgen-server listening on http://%s:%d\n", qPrintable(host), port);
    std::fflush(stdout);

    // Instances sharing the image folder clear each other's half-written files once the writer
    // is gone; one that is alone did so when it opened the folder.
    std::mutex housekeeping;
    std::condition_variable stopping;
    bool stopped = false;
    std::thread cleaner([&] {
        std::unique_lock lock(housekeeping);
        while (!stopping.wait_for(lock, std::chrono::seconds(30), [&] { return stopped; }))
            images.removeLeftovers();
    });

    const bool served = service.serve();
    {
        const std::lock_guard lock(housekeeping);
        stopped = true;
    }
    stopping.notify_all();
    cleaner.join();
    if (stopper.joinable()) {
        // serve() may also end on its own; wake the waiting thread so it can be joined.
        pthread_kill(stopper.native_handle(), SIGTERM);
        stopper.join();
    }
    return served ? 0 : fail(QStringLiteral("serving stopped on an error"));
}
