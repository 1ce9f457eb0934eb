// SPDX-License-Identifier: MIT
// The storage limits apart from HTTP: the byte quota over its rolling
// hour, the free-space floor behind a probe, and the prune of images no page links to, also
// while submissions arrive.
#include "server/descriptions/sqlitedescriptionstore.h"
#include "server/images/imagecheck.h"
#include "server/images/imagestore.h"
#include "server/serveroptions.h"
#include "server/storage/bytequota.h"
#include "server/storage/diskusage.h"
#include "server/storage/freespace.h"
#include "server/storage/retention.h"
#include "server/storage/storageguard.h"
#include "serverfixture.h"
#include "storeaccess.h"
#include "syscallfaults.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

namespace {

// In seconds, the unit of the touch times and of the grace the tests hand to pruneImages, so "now
// - 5 * day" is a time five days ago.
constexpr qint64 day = 86400;

// Each text has to parse: value() is taken without a check, so a typing mistake in a test fails
// loudly instead of leaving a proxy out of the list.
QList<TrustedProxy> proxies(const QStringList &texts)
{
    QList<TrustedProxy> parsed;
    for (const QString &text : texts)
        parsed.append(parseTrustedProxy(text).value());
    return parsed;
}

// Makes a file look as old as a test needs, without waiting. QVERIFY returns from this helper
// only: a failure is recorded and marks the test failed, but the calling test runs on.
void setTouched(const QString &path, qint64 seconds)
{
    // Access time and modification time are set alike, in whole seconds; the modification time is
    // the one the tests read back through QFileInfo.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0);
}

// Pads the decimal number with zeros to 32 characters, so idOf(7) is 31 zeros and a 7. Different
// numbers give different ids, and the same number names the same page again.
QString idOf(int n)
{
    return QStringLiteral("%1").arg(n, 32, 10, QLatin1Char('0'));
}

// A data folder with an image folder and a SQLite store, and images to put in it.
class DataFolder
{
public:
    // The image folder's path is made from m_dir, which works because m_dir is declared, and so
    // constructed, before m_images.
    DataFolder() : m_images(m_dir.filePath(QStringLiteral("images")))
    {
        // The text of a failed open is dropped here; a test sees only that opened() is false. If
        // the image folder does not open, the database is not tried.
        QString error;
        m_opened = m_images.open() && m_descriptions.open(databasePath(), &error);
    }

    // To be checked before anything else, as the constructor cannot fail a test itself.
    bool opened() const { return m_opened; }
    QString databasePath() const { return m_dir.filePath(QStringLiteral("d.sqlite")); }
    ImageStore &images() { return m_images; }
    SqliteDescriptionStore &descriptions() { return m_descriptions; }
    // An empty name gives the image folder itself, which one test uses to list what a prune left
    // behind.
    QString imagePath(const QString &name) const
    {
        return m_dir.filePath(QStringLiteral("images/") + name);
    }

    // A stored image, last touched at the given time.
    QString addImage(int seed, qint64 touched)
    {
        // The seed sets the width, so seed 3 is a picture of 11 by 8. Different seeds give
        // different images; the same seed gives the same picture, and with it the same stored
        // image, which lets a test upload one again.
        const QByteArray bytes = encodeImage(samplePicture(8 + seed, 8), "PNG");
        const QString name = storeImage(m_images, bytes).value_or(QString());
        // Comes after the storing, since a file just written carries the current time and would
        // count as new.
        setTouched(imagePath(name), touched);
        return name;
    }

    // What the description route does with a submission linking the images.
    void submit(const QString &id, const QStringList &names)
    {
        // Links are joined with semicolons, the form linkedImageNames takes apart again.
        QStringList links;
        for (const QString &name : names)
            links.append(QStringLiteral("http://127.0.0.1:8765/i/") + name);
        const Description description{id, {}, links.join(u';'), QStringLiteral("f.mkv"), {}};
        // The images are marked as just used before the version that links them is written. In the
        // other order a prune that had read the links earlier could remove an image in between,
        // leaving a version that links nothing.
        keepLinkedImages(m_images, description);
        addVersion(m_descriptions, description);
    }

private:
    // Declared first so that it is destroyed last: the SQLite store and the image store are gone
    // before the folder under them is deleted.
    QTemporaryDir m_dir;
    ImageStore m_images;
    SqliteDescriptionStore m_descriptions;
    bool m_opened = false;
};

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data fills the table its
// namesake is run over, row by row. The class has no data members, so tests share nothing. Free
// space and, where it matters, the clock are passed in as lambdas over local variables: a test
// moves time or fills the disk by assigning to a local between two calls.
class ServerStorageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void storageOptions_data();
    void storageOptions();
    void quotaMemoryEndsWithTheHour();
    void quotaOfASubscriberIsACeilingOverItsNetworks();
    void unreadableForwardingIsLoggedOnceAMinute();
    void floorRefusesBelowItAndTellsEachCrossingOnce();
    void floorCountsInodesAndWholeBlocks_data();
    void floorCountsInodesAndWholeBlocks();
    void guardRefusesWithTheFloorFirstThenTheQuota();
    void uploadsBeingWrittenHoldTheirShareOfTheFloor();
    void anUploadNotStoredGivesItsBytesBackAcrossAMinute();
    void storingADescriptionHoldsToTheVersionLimit();
    void linkedImageNamesAreThisServicesOnly();
    void pruneRemovesOnlyOldImagesNoVersionLinks();
    void pruneKeepsWhatASubmissionLinksMeanwhile_data();
    void pruneKeepsWhatASubmissionLinksMeanwhile();
    void pruneUnderASteadyStreamOfSubmissionsLosesNoLinkedImage();
    void pruneRemovesNothingWhenTheLinksCannotBeRead();
    void usageCountsEveryStore();
};

// Usable rows give the full set of expected values, so a row that sets one option also proves that
// the others keep their defaults. The inode floor has no column; the test works it out from the
// arguments.
void ServerStorageTest::storageOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("errorPart"); // empty: usable
    QTest::addColumn<qlonglong>("quota");
    QTest::addColumn<qlonglong>("minFree");
    QTest::addColumn<int>("versions");
    QTest::addColumn<int>("proxies");
    QTest::addColumn<int>("grace");
    QTest::addColumn<QString>("mode");

    constexpr qlonglong gib = 1LL << 30;
    // With no arguments: 1 GiB an hour, 1 GiB kept free, 20 versions an hour, no trusted proxy, a
    // grace of 2 days, and serving rather than a one-time job.
    QTest::newRow("defaults") << QStringList() << "" << gib << gib << 20 << 0 << 2 << "serve";
    // Units are powers of 1024: 350K is 358400 bytes and 50G is 50 times 2^30.
    QTest::newRow("units and no limits")
        << QStringList{"--quota-per-hour", "350K", "--min-free", "50G", "--versions-per-hour", "0"}
        << "" << 350LL * 1024 << 50 * gib << 0 << 0 << 2 << "serve";
    QTest::newRow("plain bytes, limits off")
        << QStringList{"--quota-per-hour", "0", "--min-free", "1234"} << "" << 0LL << 1234LL << 20
        << 0 << 2 << "serve";
    QTest::newRow("inode floor off")
        << QStringList{"--min-free-inodes", "0"} << "" << gib << gib << 20 << 0 << 2 << "serve";
    // The option may be given more than once, and each use adds a proxy instead of replacing the
    // one before.
    QTest::newRow("repeated proxies")
        << QStringList{"--trusted-proxy", "127.0.0.1", "--trusted-proxy", "10.0.0.0/8"} << "" << gib
        << gib << 20 << 2 << 2 << "serve";
    QTest::newRow("prune with grace")
        << QStringList{"--prune", "--grace", "7"} << "" << gib << gib << 20 << 0 << 7 << "prune";
    QTest::newRow("stats") << QStringList{"--stats"} << "" << gib << gib << 20 << 0 << 2 << "stats";
    // For a refused row the numbers are fillers: the test returns once the error text is checked
    // and never fetches them. The part has to name the option at fault, so a refusal for some
    // other reason does not pass.
    const auto refused = [](const char *name, const QStringList &arguments, const char *part) {
        QTest::newRow(name) << arguments << part << 0LL << 0LL << 0 << 0 << 0 << "";
    };
    refused("unknown unit", {"--quota-per-hour", "1X"}, "--quota-per-hour");
    refused("negative quota", {"--quota-per-hour", "-5"}, "--quota-per-hour");
    refused("fraction", {"--min-free", "1.5G"}, "--min-free");
    // The digits are a valid number, but times 2^40 it is about 1.1e23, beyond the 9.2e18 a signed
    // 64-bit count can hold. It must be refused, not wrapped round to a small or negative floor.
    refused("overflow", {"--min-free", "99999999999T"}, "--min-free");
    refused("negative versions", {"--versions-per-hour", "-1"}, "--versions-per-hour");
    // The inode floor is a plain count, so the units that byte sizes accept are an error here.
    refused("inodes in units", {"--min-free-inodes", "10K"}, "--min-free-inodes");
    refused("negative inodes", {"--min-free-inodes", "-1"}, "--min-free-inodes");
    refused("negative grace", {"--grace", "-1"}, "--grace");
    refused("proxy not an address", {"--trusted-proxy", "front.lan"}, "--trusted-proxy front.lan");
    // Each is valid alone; only the pair is refused, and the error names both.
    refused("prune and stats", {"--prune", "--stats"}, "--prune and --stats");
}

void ServerStorageTest::storageOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, errorPart);
    QCommandLineParser parser;
    addServerOptions(parser);
    // parse() only reports a bad command line, whereas process() would end the test program. The
    // first entry stands for the program's name and is not read as an option.
    QVERIFY(parser.parse(QStringList{"opisgen-server"} + arguments));
    QString error;
    const std::optional<ServerOptions> options = readServerOptions(parser, &error);
    // Options come back exactly when the row expects no error.
    QCOMPARE(bool(options), errorPart.isEmpty());
    if (!options) {
        QVERIFY2(error.contains(errorPart), qPrintable(error));
        return;
    }
    QFETCH(qlonglong, quota);
    QFETCH(qlonglong, minFree);
    QFETCH(int, versions);
    QFETCH(int, proxies);
    QFETCH(int, grace);
    QFETCH(QString, mode);
    QCOMPARE(options->quotaPerHour, quota);
    QCOMPARE(options->minFree, minFree);
    // The expected inode floor is read from the row itself: the argument after the option if it is
    // there, otherwise the default of 10000. For "--min-free-inodes 0" the index is 0 and the
    // expected value is 0.
    const qsizetype inodes = arguments.indexOf(QStringLiteral("--min-free-inodes"));
    QCOMPARE(options->minFreeInodes, inodes < 0 ? 10000 : arguments[inodes + 1].toLongLong());
    QCOMPARE(options->versionsPerHour, versions);
    QCOMPARE(options->trustedProxies.size(), proxies);
    QCOMPARE(options->graceDays, grace);
    QCOMPARE(options->prune, mode == u"prune");
    QCOMPARE(options->stats, mode == u"stats");
}

// The clock is the last argument of take(), so hours pass here without waiting.
void ServerStorageTest::quotaMemoryEndsWithTheHour()
{
    MemoryByteQuota quota(1000);
    // A thousand clients each fill their hour of 1000 bytes, one per second from 0 to 999.
    for (int client = 0; client < 1000; ++client)
        QVERIFY(quota.take(QString::number(client), 1000, client).taken);
    // Client 0 wrote at second 0, so at second 1000 its hour is still full and a single byte is
    // too much.
    QVERIFY(!quota.take("0", 1, 1000).taken);
    // A later write sweeps every client whose hour is empty; each has a whole hour again.
    QVERIFY(quota.take("late", 10, 2 * 3600).taken);
    // The last of the first writes was at second 999, so by second 7200 none of them is within the
    // hour. Each client must get its 1000 bytes in one piece, which fails if anything of the old
    // count is left.
    for (int client = 0; client < 1000; ++client)
        QVERIFY(quota.take(QString::number(client), 1000, 2 * 3600).taken);
}

// 16 /64s of one /56 store four clients' hours together, not more and not less; another /56
// keeps its own, and what is given back is room again for the client and its subscriber.
void ServerStorageTest::quotaOfASubscriberIsACeilingOverItsNetworks()
{
    // 1000 bytes for a client, and for the /56 around it four times that, 4000 bytes.
    MemoryByteQuota quota(1000, {56, 4});
    const qint64 now = 1'800'000'000;
    qint64 stored = 0;
    // The 16 networks ask for 1000 bytes each in writes of 100, 16000 in all. Each stays within
    // its own hour, so only the ceiling of the /56 can stop the sum at 4000.
    for (int network = 0; network < 16; ++network) {
        // The number is written in hexadecimal into the low end of the fourth group, 0 to f. A /56
        // leaves the last 8 bits of that group free, so all of these share one.
        const QString client = QStringLiteral("2001:db8:0:%1::/64").arg(network, 0, 16);
        for (int write = 0; write < 10; ++write)
            stored += quota.take(client, 100, now).taken ? 100 : 0;
    }
    QCOMPARE(stored, 4000);
    // ff is still in the same /56 but has stored nothing itself: the refusal comes from the
    // subscriber's count alone.
    const ByteQuota::Decision full = quota.take("2001:db8:0:ff::/64", 1, now);
    QVERIFY(!full.taken);
    // Longer than an hour, because bytes are counted by the minute and the whole minute has to
    // pass out of the hour.
    QVERIFY(full.retryAfter > 3600);
    // 100 hexadecimal is one past ff, the first network of the next /56.
    QVERIFY(quota.take("2001:db8:0:100::/64", 1000, now).taken);
    QVERIFY(quota.take("198.51.100.4", 1000, now).taken);
    // Network 0 came first in the loop, so all of its 1000 bytes were stored and can be given
    // back.
    quota.giveBack("2001:db8:0:0::/64", 1000, now);
    QVERIFY(quota.take("2001:db8:0:ff::/64", 1000, now).taken);
    // Network 0 has its own hour free again, but ff has just used up the subscriber's 4000 once
    // more, so even one byte is refused.
    QVERIFY(!quota.take("2001:db8:0:0::/64", 1, now).taken);
}

// The guard is used only to name the client here; its quota and floors are 0 and it watches no
// folder.
void ServerStorageTest::unreadableForwardingIsLoggedOnceAMinute()
{
    qint64 now = 1'800'000'000;
    QStringList warnings;
    StorageGuard guard(
        {0, proxies({"127.0.0.1"}), {}, 0, 0, {}, 0, {}},
        [](const QString &) { return std::optional<FolderSpace>(); },
        [&warnings](const QString &warning) { warnings.append(warning); }, [&now] { return now; });
    // The peer is a trusted proxy, but the last address it forwarded cannot be read. The request
    // is then counted against the peer's own address, and the readable address before it is not
    // used instead.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(guard.clientOf("127.0.0.1", {}, {"198.51.100.4, unknown"}), "127.0.0.1");
    QCOMPARE(guard.clientOf("127.0.0.1", {}, {"198.51.100.4"}), "198.51.100.4");
    // Five unreadable headers gave one warning, and the readable one added none.
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings[0].startsWith("warning: a trusted front forwarded a client address that "
                                    "cannot be read"),
             qPrintable(warnings[0]));
    // 59 seconds after the first warning a further one is held back; at 60 it is written.
    now += 59;
    guard.clientOf("127.0.0.1", {}, {"garbage"});
    QCOMPARE(warnings.size(), 1);
    now += 1;
    guard.clientOf("127.0.0.1", {}, {"garbage"});
    QCOMPARE(warnings.size(), 2);
}

void ServerStorageTest::floorRefusesBelowItAndTellsEachCrossingOnce()
{
    constexpr qint64 mib = 1024 * 1024;
    constexpr qint64 minFree = 1024 * mib;
    // 20 MiB above the floor, the exact size of the largest write that may pass.
    qint64 free = minFree + 20 * mib;
    QStringList warnings;
    FreeSpaceFloor floor(
        {"/images", "/data"}, minFree, 0,
        [&free](const QString &folder) -> std::optional<FolderSpace> {
            // /data has 1000 MiB more than /images throughout, so /images decides each verdict and
            // is the folder named in the warnings. The -1 says that inodes are not counted.
            return FolderSpace{folder == u"/data" ? free + 1000 * mib : free, 4096, -1};
        },
        [&warnings](const QString &message) { warnings.append(message); });

    using Verdict = FreeSpaceFloor::Verdict;
    // A write that leaves exactly the floor still fits; one byte more does not.
    QCOMPARE(floor.admit(20 * mib), Verdict::Fits);
    QVERIFY(warnings.isEmpty());
    QCOMPARE(floor.admit(20 * mib + 1), Verdict::NoSpace); // it would leave less than the floor
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings[0].contains(QStringLiteral("/images has %1 bytes free, and a write of %2")
                                      .arg(free)
                                      .arg(20 * mib + 1)),
             qPrintable(warnings[0]));
    // Writes that still fit pass; neither they nor further refusals are told again.
    QCOMPARE(floor.admit(mib), Verdict::Fits);
    // Already one byte under the floor, where even a write of no bytes is refused.
    free = minFree - 1;
    QCOMPARE(floor.admit(0), Verdict::NoSpace);
    QCOMPARE(floor.admit(1), Verdict::NoSpace);
    // Writes fit again at 63 MiB above the floor, but that is less than the recovery margin, so
    // nothing is told yet. The gap keeps a disk hovering near the floor from filling the log.
    free = minFree + 63 * mib;
    QCOMPARE(floor.admit(mib), Verdict::Fits);
    QCOMPARE(warnings.size(), 1);
    // Recovered with the margin free again, told once.
    free = minFree + FreeSpaceFloor::recoveryMargin;
    // The free space before the write is what counts: exactly the margin is enough, though this
    // write takes 1 MiB of it. The second call shows that the recovery is not told twice.
    QCOMPARE(floor.admit(mib), Verdict::Fits);
    QCOMPARE(floor.admit(mib), Verdict::Fits);
    QCOMPARE(warnings.size(), 2);
    QVERIFY(warnings[1].contains(u"free space is back: /images"));

    // A folder whose space cannot be read does not refuse; no floor refuses nothing.
    FreeSpaceFloor unreadable(
        {"/gone"}, 1000, 1000, [](const QString &) { return std::nullopt; },
        [&warnings](const QString &message) { warnings.append(message); });
    QCOMPARE(unreadable.admit(1 << 30), Verdict::Fits);
    // Both floors are 0, and the probe reports neither a byte nor an inode free; the write is
    // admitted all the same.
    FreeSpaceFloor none({"/images"}, 0, 0,
                        [](const QString &) {
                            return FolderSpace{0, 4096, 0};
                        },
                        {});
    QCOMPARE(none.admit(1 << 30), Verdict::Fits);

    // The real probe reads a real folder.
    QTemporaryDir dir;
    const std::optional<FolderSpace> space = folderSpace(dir.path());
    QVERIFY(space && space->availableBytes > 0 && space->blockSize > 0);
    // A folder that does not exist gives no value, which differs from a folder with zero bytes
    // free.
    QVERIFY(!folderSpace(dir.filePath(QStringLiteral("missing"))));
}

// The verdict travels through the table as an int, and the test casts its own result to match.
void ServerStorageTest::floorCountsInodesAndWholeBlocks_data()
{
    QTest::addColumn<qint64>("freeBytes");
    QTest::addColumn<qint64>("freeInodes");
    QTest::addColumn<qint64>("incoming");
    QTest::addColumn<int>("verdict");
    // A floor of 1 MiB and 100 inodes, on blocks of 4 KiB.
    using Verdict = FreeSpaceFloor::Verdict;
    QTest::newRow("room for both")
        << qint64(2 << 20) << qint64(1000) << qint64(4096) << int(Verdict::Fits);
    // A new file takes one inode: 101 less one leaves the 100 of the floor.
    QTest::newRow("the last inode above the floor")
        << qint64(2 << 20) << qint64(101) << qint64(4096) << int(Verdict::Fits);
    // 100 less one leaves 99, under the floor, although there are bytes to spare.
    QTest::newRow("no inode above the floor")
        << qint64(2 << 20) << qint64(100) << qint64(4096) << int(Verdict::NoInodes);
    QTest::newRow("no inodes at all, bytes to spare")
        << qint64(2 << 20) << qint64(0) << qint64(0) << int(Verdict::NoInodes);
    QTest::newRow("inodes not counted (btrfs)")
        << qint64(2 << 20) << qint64(-1) << qint64(4096) << int(Verdict::Fits);
    // Both are short here: 1 MiB free is the floor itself, so 4096 bytes more go below it, and no
    // inode is left. The verdict names the bytes because they are looked at first.
    QTest::newRow("bytes short first")
        << qint64(1 << 20) << qint64(0) << qint64(4096) << int(Verdict::NoSpace);
}

void ServerStorageTest::floorCountsInodesAndWholeBlocks()
{
    QFETCH(qint64, freeBytes);
    QFETCH(qint64, freeInodes);
    QFETCH(qint64, incoming);
    QFETCH(int, verdict);
    QStringList warnings;
    FreeSpaceFloor floor(
        {"/images"}, 1 << 20, 100,
        [&](const QString &) {
            return FolderSpace{freeBytes, 4096, freeInodes};
        },
        [&warnings](const QString &message) { warnings.append(message); });
    QCOMPARE(int(floor.admit(incoming)), verdict);
    // A refusal on inodes is told as one on bytes is, once; a write that fits is silent.
    QCOMPARE(warnings.size(), verdict == int(FreeSpaceFloor::Verdict::Fits) ? 0 : 1);
    // A file of 69 bytes takes a whole block, one of 4097 two.
    QCOMPARE(floor.fileBytes(69), 4096);
    QCOMPARE(floor.fileBytes(4097), 8192);
    // Even an empty file is counted as one block. With a block size of 0 there is nothing to round
    // to, and the size is returned as it is.
    QCOMPARE(blockRoundedBytes(0, 4096), 4096);
    QCOMPARE(blockRoundedBytes(69, 0), 69);
}

void ServerStorageTest::guardRefusesWithTheFloorFirstThenTheQuota()
{
    // Far above the floor of 10000, so at first only the quota can refuse. The probe reports
    // blocks of 1 byte, which keeps rounding out of the sums.
    qint64 free = 1'000'000;
    qint64 now = 0;
    StorageGuard guard(
        {1000, proxies({"127.0.0.1"}), {}, 10'000, 0, {"/images"}, 5, {}},
        [&free](const QString &) {
            return std::optional<FolderSpace>({free, 1, -1});
        },
        [](const QString &) {}, [&now] { return now; });
    // The peer is the trusted proxy, so the bytes are counted for the address it forwards.
    const Admission first = guard.admit("127.0.0.1", {}, {"198.51.100.1"}, 800);
    QVERIFY(first);
    QCOMPARE(first.client, QStringLiteral("198.51.100.1"));
    // 800 and 300 make 1100, over the 1000 of the hour. The wait is 3660 seconds: the hour plus
    // the minute in which the 800 were counted.
    const Admission over = guard.admit("127.0.0.1", {}, {"198.51.100.1"}, 300);
    QCOMPARE(over.status, 429);
    QCOMPARE(over.reason, RefusalReason::Quota);
    QCOMPARE(over.retryAfter, 3660);
    QVERIFY(guard.admit("127.0.0.1", {}, {"198.51.100.2"}, 300));
    // Giving back the first admission empties this client's hour, and the 300 refused above now
    // fit.
    guard.release(first);
    QVERIFY(guard.admit("127.0.0.1", {}, {"198.51.100.1"}, 300));
    free = 5000;
    // This client has a whole hour unused, so the 507 for a single byte can come only from the
    // floor.
    const Admission full = guard.admit("127.0.0.1", {}, {"198.51.100.3"}, 1);
    QCOMPARE(full.status, 507);
    QCOMPARE(full.reason, RefusalReason::FreeSpace);
}

// 19.5 MiB free over a 16 MiB floor: uploads declaring 1.2 MiB each, admitted at the same time
// before any is written, fit only as long as their declared sizes together do.
void ServerStorageTest::uploadsBeingWrittenHoldTheirShareOfTheFloor()
{
    const qint64 mib = 1 << 20;
    // Captured by value and never changed, so the disk's figure stays put and what is refused or
    // admitted follows from the shares held inside the guard. The quota of 0 sets no byte limit.
    const qint64 free = 19 * mib + mib / 2;
    StorageGuard guard(
        {0, {}, {}, 16 * mib, 0, {"/images"}, 0, {}},
        [free](const QString &) {
            return std::optional<FolderSpace>({free, 1, -1});
        },
        [](const QString &) {});
    // About 1.2 MiB, with 3.5 MiB of room above the floor: two make 2.4 and fit, a third would
    // make 3.6.
    const qint64 sheet = mib + mib / 5;
    QList<Admission> writing;
    for (int i = 0; i < 2; ++i) {
        writing.append(guard.admitUpload("192.0.2.1", {}, {}, sheet));
        QVERIFY(writing.last());
    }
    QCOMPARE(guard.admitUpload("192.0.2.2", {}, {}, sheet).status, 507);
    // A description must fit beside what is being written too.
    QVERIFY(guard.admit("192.0.2.2", {}, {}, mib / 2));
    QCOMPARE(guard.admit("192.0.2.2", {}, {}, 2 * mib).status, 507);
    // A body longer than it declared grows its share only while the floor has room.
    QVERIFY(guard.reserveUpTo(writing[0], sheet + mib / 2));
    QVERIFY(!guard.reserveUpTo(writing[0], 3 * mib));
    // Once a file is in place the disk's own figure counts it: its share is let go.
    guard.unreserve(writing[0]);
    QVERIFY(guard.admitUpload("192.0.2.2", {}, {}, sheet));
}

// Each reading of the clock falls in a new minute: the bytes of an upload counted at its real
// size and then not stored go back to the minute they were counted in, so the hour has them again.
void ServerStorageTest::anUploadNotStoredGivesItsBytesBackAcrossAMinute()
{
    // The clock moves 60 seconds on with each reading, so counting and giving back cannot fall in
    // the same minute.
    qint64 now = 1'800'000'000;
    StorageGuard guard(
        {1000, {}, {}, 0, 0, {}, 0, {}}, {}, [](const QString &) {},
        [&now] {
            now += 60;
            return now;
        });
    Admission upload = guard.admitUpload("192.0.2.1", {}, {}, 800);
    QVERIFY(upload);
    QVERIFY(guard.settle(upload, 800));
    guard.release(upload);
    guard.unreserve(upload);
    // With the first 800 still counted this would make 1600 of 1000, so it passes only if
    // release() found the minute they were counted in.
    QVERIFY(guard.admit("192.0.2.1", {}, {}, 800));
}

void ServerStorageTest::storingADescriptionHoldsToTheVersionLimit()
{
    DataFolder data;
    QVERIFY(data.opened());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString image = data.addImage(1, now - 5 * day);
    // 1000 bytes and 2 versions an hour, with no floor. The clock is not passed, so real time runs
    // in this test.
    StorageGuard guard({1000, {}, {}, 0, 0, {}, 2, {}});
    const Description description{idOf(1), "m", "http://h/i/" + image, "f", {}};
    // Two versions of 400 bytes each use up the version limit and leave 200 bytes of the hour.
    for (int expected = 1; expected <= 2; ++expected) {
        const Admission admission = guard.admit("192.0.2.1", {}, {}, 400);
        QVERIFY(admission);
        int version = 0;
        keepLinkedImages(data.images(), description);
        QVERIFY(guard.storeDescription(data.descriptions(), description, admission, &version));
        QCOMPARE(version, expected);
    }
    // The image it links counts as just used.
    QVERIFY(QFileInfo(data.imagePath(image)).lastModified().toSecsSinceEpoch() >= now);
    // The third of the hour is refused, and its bytes are given back: the hour still has room.
    const Admission third = guard.admit("192.0.2.1", {}, {}, 100);
    QVERIFY(third);
    int version = 0;
    const Admission refused =
        guard.storeDescription(data.descriptions(), description, third, &version);
    QCOMPARE(refused.status, 429);
    // Counted from the versions just stored, so a little under an hour at most; the lower bound
    // leaves time for a slow run.
    QVERIFY(refused.retryAfter > 3500 && refused.retryAfter <= 3600);
    QCOMPARE(data.descriptions().versions(description.id).value().size(), 2);
    // Exactly the 200 left after the two stored versions. Had the refused 100 stayed counted, this
    // would come to 1100.
    QVERIFY(guard.admit("192.0.2.1", {}, {}, 200));
    // The limit is the sender's: another address still adds to the same id.
    const Admission other = guard.admit("192.0.2.2", {}, {}, 100);
    QVERIFY(guard.storeDescription(data.descriptions(), description, other, &version));
    // Version numbers belong to the id and run on across senders, so this is 3 though it is the
    // first from its address.
    QCOMPARE(version, 3);
}

// A name counts when a link ends in /i/, 64 characters and an image extension, whatever the host
// or the path before it. The empty link, the name of 63 characters, the one outside /i/ and the
// one in capitals are passed over, and the order of the links is kept.
void ServerStorageTest::linkedImageNamesAreThisServicesOnly()
{
    const QString png = QString(64, u'a') + QStringLiteral(".png");
    const QString jpg = QString(64, u'b') + QStringLiteral(".jpg");
    QCOMPARE(linkedImageNames(QStringLiteral("http://h/i/") + png +
                              QStringLiteral(";;https://x/y/i/") + jpg +
                              QStringLiteral(";http://h/i/") + QString(63, u'c') +
                              QStringLiteral(".png;http://h/t.png;http://h/i/") +
                              QString(64, u'A') + QStringLiteral(".png")),
             (QStringList{png, jpg}));
}

void ServerStorageTest::pruneRemovesOnlyOldImagesNoVersionLinks()
{
    DataFolder data;
    QVERIFY(data.opened());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Measured against the grace of 2 days: the two linked images and the unlinked one of 3 days
    // are old enough to go, the one of 1 day is not.
    const QString linkedOld = data.addImage(1, now - 10 * day);
    const QString linkedByAnEarlierVersion = data.addImage(2, now - 10 * day);
    const QString unlinkedOld = data.addImage(3, now - 3 * day);
    const QString unlinkedNew = data.addImage(4, now - day);
    // Two versions of one page. The newer no longer links this image, but the earlier version can
    // still be shown, so its link has to count.
    data.submit(idOf(1), {linkedByAnEarlierVersion});
    data.submit(idOf(1), {linkedOld});
    addVersion(data.descriptions(), {idOf(2), {}, {}, {}, linkedOld}); // also in sc, a second time
    // Files that are not images are never touched.
    QFile other(data.imagePath(QStringLiteral("notes.txt")));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.close();
    // As old as the linked images, so its age does not protect it.
    setTouched(data.imagePath(QStringLiteral("notes.txt")), now - 10 * day);
    // The submissions marked their images; make them old again, as they would be days later.
    for (const QString &name : {linkedOld, linkedByAnEarlierVersion})
        setTouched(data.imagePath(name), now - 10 * day);

    // Read before the prune, as the file is gone afterwards.
    const qint64 unlinkedBytes = QFileInfo(data.imagePath(unlinkedOld)).size();
    const PruneReport report = pruneImages(data.images(), data.descriptions(), 2 * day, now);
    QVERIFY(report.complete);
    QCOMPARE(report.removed, QStringList{unlinkedOld});
    QCOMPARE(report.bytesFreed, unlinkedBytes);
    for (const QString &kept : {linkedOld, linkedByAnEarlierVersion, unlinkedNew})
        QVERIFY2(QFile::exists(data.imagePath(kept)), qPrintable(kept));
    QVERIFY(QFile::exists(data.imagePath(QStringLiteral("notes.txt"))));
    QVERIFY(!QFile::exists(data.imagePath(unlinkedOld)));

    // Uploading an image again counts as new: the next prune within the grace keeps it.
    const QString again = data.addImage(3, now - 3 * day);
    // The same picture as seed 3, 11 by 8. Storing it finds the image there and has to renew its
    // time; at 3 days old and unlinked it would otherwise be pruned.
    QVERIFY(storeImage(data.images(), encodeImage(samplePicture(11, 8), "PNG")));
    QVERIFY(pruneImages(data.images(), data.descriptions(), 2 * day, now).removed.isEmpty());
    QVERIFY(QFile::exists(data.imagePath(again)));
}

void ServerStorageTest::pruneKeepsWhatASubmissionLinksMeanwhile_data()
{
    QTest::addColumn<FaultyCall>("moment");
    // After the links were read, as the removal sets the image aside.
    QTest::newRow("before its removal") << FaultyCall::Rename;
    // The image set aside by the removal, before its time is read: the submission finds it set
    // aside and puts it back.
    QTest::newRow("while it is set aside") << FaultyCall::Stat;
}

// Runs a submission inside the prune at one chosen system call, so the narrow moment is hit on
// each run and not by luck.
void ServerStorageTest::pruneKeepsWhatASubmissionLinksMeanwhile()
{
    QFETCH(FaultyCall, moment);
    DataFolder data;
    QVERIFY(data.opened());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString target = data.addImage(1, now - 5 * day);
    // As old as the target and linked by nobody: its removal shows that the prune did its work and
    // did not just stop.
    const QString bystander = data.addImage(2, now - 5 * day);
    // The submission comes in at that moment of the target's removal.
    const QByteArray path = QFile::encodeName(
        data.imagePath(moment == FaultyCall::Stat ? QStringLiteral(".prune-") + target : target));
    const ArmedFault submission(
        moment, [&](const QByteArray &touched) { return touched == path; }, 0,
        [&] { data.submit(idOf(7), {target}); });
    const PruneReport report = pruneImages(data.images(), data.descriptions(), 2 * day, now);
    // The submission came in exactly once, so the image was not kept for some other reason.
    QCOMPARE(submission.hits(), 1);
    QVERIFY(report.complete);
    QCOMPARE(report.removed, QStringList{bystander});
    QVERIFY(QFile::exists(data.imagePath(target)));
    // The image must be back under its own name, with no copy left set aside.
    QVERIFY(!QFile::exists(data.imagePath(QStringLiteral(".prune-") + target)));
}

// The same race left to chance, with two threads on one folder and one database. The images with
// odd numbers are never linked and must all go.
void ServerStorageTest::pruneUnderASteadyStreamOfSubmissionsLosesNoLinkedImage()
{
    DataFolder data;
    QVERIFY(data.opened());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    constexpr int count = 200;
    QStringList names;
    for (int i = 0; i < count; ++i)
        names.append(data.addImage(i, now - 5 * day));

    // Submissions link every other image, one at a time, while prunes run. A prune may remove
    // an image before its submission comes; one that was there when its submission was kept
    // must stay.
    std::atomic<bool> submitting = true;
    // Written by the submitting thread alone and read only after join(), so it needs no lock.
    QList<bool> thereWhenLinked(count, false);
    std::thread submitter([&] {
        for (int i = 0; i < count; i += 2) {
            data.submit(idOf(1000 + i), {names[i]});
            // Looked up after the submission is complete: from here on the image is linked, and no
            // later prune may take it.
            thereWhenLinked[i] = QFile::exists(data.imagePath(names[i]));
        }
        submitting = false;
    });
    int prunes = 0;
    // Prunes go on as long as submissions come, and at least two run even if the submitter is done
    // first.
    while (submitting || prunes < 2) {
        QVERIFY(pruneImages(data.images(), data.descriptions(), 2 * day, now).complete);
        ++prunes;
    }
    submitter.join();
    for (int i = 0; i < count; i += 2) {
        // An image missing here was pruned before its submission came, which is allowed.
        if (thereWhenLinked[i])
            QVERIFY2(QFile::exists(data.imagePath(names[i])), qPrintable(names[i]));
    }
    for (int i = 1; i < count; i += 2)
        QVERIFY2(!QFile::exists(data.imagePath(names[i])), qPrintable(names[i]));
    // Shows how close the race was: a count near zero would mean that the prunes won nearly each
    // time and the check above had little to test.
    qInfo("%d prunes; %lld of %d linked images were there when linked", prunes,
          qlonglong(thereWhenLinked.count(true)), count / 2);
    // The names start with a dot, so they are listed only with QDir::Hidden.
    QCOMPARE(QDir(data.imagePath({})).entryList({".prune-*"}, QDir::Files | QDir::Hidden),
             QStringList());
}

void ServerStorageTest::pruneRemovesNothingWhenTheLinksCannotBeRead()
{
    // A store whose reads fail, as a database that went away would: no page is known, so no
    // image may be taken for unlinked.
    class FailingStore : public DescriptionStore
    {
    public:
        using DescriptionStore::add;
        // Overriding this one add would hide the base class's other overloads of that name; the
        // using declaration above keeps them callable.
        VersionAddition add(const Description &, const Sender &, const VersionLimit &) override
        {
            return {};
        }
        StoreRead<int> shownVersion(const QString &, const Sender &) override
        {
            return StoreRead<int>::failure();
        }
        std::optional<QList<DescriptionVersion>> versions(const QString &) override
        {
            return std::nullopt;
        }
        std::optional<QList<DescriptionVersion>> versionsBefore(const QString &, int, int) override
        {
            return std::nullopt;
        }
        // No value means that the read failed. An empty list would say that no version links an
        // image, and a prune could then take every old one.
        std::optional<QList<VersionLinks>> linksAfter(const QString &, int, int) override
        {
            return std::nullopt;
        }
        std::optional<StoreUsage> usage() override { return std::nullopt; }
        StoreRead<Description> get(const QString &, int) override
        {
            return StoreRead<Description>::failure();
        }
    };
    DataFolder data;
    QVERIFY(data.opened());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Old and unlinked, so it would be removed if the failed read were taken for an empty store.
    const QString name = data.addImage(1, now - 5 * day);
    FailingStore failing;
    QVERIFY(!pruneImages(data.images(), failing, 2 * day, now).complete);
    QVERIFY(QFile::exists(data.imagePath(name)));
    // The usage leaves the descriptions out when they cannot be counted, instead of reporting
    // zero.
    QVERIFY(!readDiskUsage(data.images(), failing, {}).descriptions);

    // An image a killed prune left set aside is put back by the next one before it looks.
    QVERIFY(QFile::rename(data.imagePath(name), data.imagePath(QStringLiteral(".prune-") + name)));
    const PruneReport report = pruneImages(data.images(), data.descriptions(), 2 * day, now + day);
    // It is reported under its plain name: put back first, then judged like any other image and
    // removed as old and unlinked.
    QCOMPARE(report.removed, QStringList{name});
    QVERIFY(!QFile::exists(data.imagePath(QStringLiteral(".prune-") + name)));

    // The SQLite store itself, once its versions cannot be read.
    const QString kept = data.addImage(2, now - 5 * day);
    // A second connection to the same file renames the table under the open store, so the store's
    // own queries for versions fail from then on.
    sqlite3 *other = nullptr;
    QCOMPARE(sqlite3_open(data.databasePath().toUtf8().constData(), &other), SQLITE_OK);
    QCOMPARE(sqlite3_exec(other, "ALTER TABLE description_versions RENAME TO gone", nullptr,
                          nullptr, nullptr),
             SQLITE_OK);
    sqlite3_close(other);
    QVERIFY(!pruneImages(data.images(), data.descriptions(), 2 * day, now + day).complete);
    QVERIFY(QFile::exists(data.imagePath(kept)));
}

void ServerStorageTest::usageCountsEveryStore()
{
    DataFolder data;
    QVERIFY(data.opened());
    // The touch time is the epoch itself; age plays no part in counting.
    const QString first = data.addImage(1, 0);
    const QString second = data.addImage(2, 0);
    data.submit(idOf(1), {first});
    // A second version of the same page, linking the first image again: one page and two versions,
    // yet two images, because files are counted and not links.
    data.submit(idOf(1), {first, second});
    const std::optional<DiskUsage> usage =
        readDiskUsage(data.images(), data.descriptions(), {"/a", "/b"},
                      [](const QString &folder) -> std::optional<FolderSpace> {
                          if (folder == u"/a")
                              return FolderSpace{qint64(5) << 30, 4096, 1234};
                          // A folder that cannot be read does not fail the whole report; its line
                          // says unknown.
                          return std::nullopt;
                      });
    QVERIFY(usage);
    QVERIFY(usage->descriptions);
    QCOMPARE(usage->descriptions->pages, 1);
    QCOMPARE(usage->descriptions->versions, 2);
    QCOMPARE(usage->images, 2);
    QCOMPARE(usage->imageBytes,
             QFileInfo(data.imagePath(first)).size() + QFileInfo(data.imagePath(second)).size());
    const QString text = diskUsageText(*usage);
    QVERIFY(text.contains(QStringLiteral("images: 2, %1 bytes").arg(usage->imageBytes)));
    // 5 times 2^30 is 5368709120, written both exactly and rounded to one decimal.
    QVERIFY(text.contains(u"free in /a: 5368709120 bytes (5.0 GiB)"));
    QVERIFY(text.contains(u"free in /b: unknown"));
    QVERIFY(text.contains(u"free inodes in /a: 1234"));
    // Below 1024 the exact count stands alone; from there the larger unit is added in brackets,
    // 1536 / 1024 being 1.5.
    QCOMPARE(byteCountText(1023), QStringLiteral("1023 bytes"));
    QCOMPARE(byteCountText(1536), QStringLiteral("1536 bytes (1.5 KiB)"));
}

// Starts the tests with a QCoreApplication, so they need no display. The class is defined in a
// source file, so its moc output has to be included below it.
QTEST_GUILESS_MAIN(ServerStorageTest)
#include "tst_serverstorage.moc"
