// SPDX-License-Identifier: MIT
// What every description store must do, run against each engine in the table of
// initTestCase_data: a new engine adds a row there and a case to openStore.
#include "postgresserver.h"
#include "server/descriptions/postgresdescriptionstore.h"
#include "server/descriptions/sqlitedescriptionstore.h"
#include "server/images/imagecheck.h"
#include "server/images/imagestore.h"
#include "server/storage/postgresbytequota.h"
#include "server/storage/retention.h"
#include "storeaccess.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

// Usage compared and shown by QCOMPARE.
static bool operator==(const StoreUsage &a, const StoreUsage &b)
{
    return a.pages == b.pages && a.pageBytes == b.pageBytes && a.versions == b.versions &&
           a.versionBytes == b.versionBytes;
}

static char *toString(const StoreUsage &usage)
{
    return QTest::toString(QStringLiteral("%1 pages (%2 bytes), %3 versions (%4 bytes)")
                               .arg(usage.pages)
                               .arg(usage.pageBytes)
                               .arg(usage.versions)
                               .arg(usage.versionBytes));
}

namespace {

// The URL of a database of the run's one PostgreSQL server for a place and a kind of thing kept
// there. Creating it fails harmlessly when the place is reopened and the database is there.
QString databaseFor(char16_t kind, const QString &place, PostgresServer &postgres)
{
    const QString database =
        kind + QCryptographicHash::hash(place.toUtf8(), QCryptographicHash::Md5).toHex();
    postgres.createDatabase(database, nullptr);
    return postgres.url(database);
}

// A store of the engine at a place that the same call reopens later. PostgreSQL gets a
// database of its own per place, on the one server of the run.
std::unique_ptr<DescriptionStore> openStore(const QString &engine, const QString &place,
                                            PostgresServer &postgres, QString *error)
{
    if (engine == u"postgresql") {
        auto store = std::make_unique<PostgresDescriptionStore>(databaseFor(u'p', place, postgres));
        if (!store->open(std::chrono::seconds(60), error))
            return nullptr;
        return store;
    }
    if (engine == u"sqlite") {
        auto store = std::make_unique<SqliteDescriptionStore>();
        if (!store->open(place + QStringLiteral("/descriptions.sqlite"), error))
            return nullptr;
        return store;
    }
    *error = QStringLiteral("unknown engine ") + engine;
    return nullptr;
}

QString idOf(int n)
{
    return QStringLiteral("%1").arg(n, 32, 10, QLatin1Char('0'));
}

// The bytes of a description's values as a store keeps them, in UTF-8.
qint64 storedBytes(const Description &description)
{
    return description.mi.toUtf8().size() + description.th.toUtf8().size() +
           description.fn.toUtf8().size() + description.sc.toUtf8().size();
}

// What the store holds, counted from every version of the given ids as read back.
StoreUsage countedUsage(DescriptionStore &store, const QStringList &ids)
{
    StoreUsage usage;
    for (const QString &id : ids) {
        const QList<DescriptionVersion> versions =
            store.versions(id).value_or(QList<DescriptionVersion>{});
        for (const DescriptionVersion &version : versions) {
            const qint64 bytes =
                storedBytes(store.get(id, version.number).value.value_or(Description{}));
            usage.versions += 1;
            usage.versionBytes += bytes;
            if (version.number == versions.constLast().number) {
                usage.pages += 1;
                usage.pageBytes += bytes;
            }
        }
    }
    return usage;
}

// The store's usage, or -1 everywhere when it could not be read.
StoreUsage usageOf(DescriptionStore &store)
{
    return store.usage().value_or(StoreUsage{-1, -1, -1, -1});
}

// Runs the work on that many threads at once, each given its index, and waits for them all.
void onThreads(int count, const std::function<void(int)> &work)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
        threads.emplace_back(work, t);
    for (std::thread &thread : threads)
        thread.join();
}

} // namespace

class DescriptionStoreTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase_data();
    void initTestCase();
    void init();
    void everySubmissionIsKeptAsTheNextVersion();
    void valuesReachTheEngineAsData();
    void concurrentSubmissionsGetDistinctVersions();
    void newVersionsAreLimitedPerRollingHour();
    void theLimitHoldsForConcurrentSubmissions();
    void eachSenderOfAnIdHasAnHourOfItsOwn();
    void viewersSeeTheirOwnLatestOrTheFirstSenders_data();
    void viewersSeeTheirOwnLatestOrTheFirstSenders();
    void sendersAreKeyedHashesKeptWithTheDatabase();
    void versionsArePagedNewestFirst();
    void everyVersionsLinksAndTheUsageAreRead();
    void usageStaysExactAsVersionsAreKept();
    void pruneKeepsEveryImageAnyVersionLinks();
    void quotaCountsEachClientOverARollingHour();
    void quotaHoldsForConcurrentWrites();
    void readsHeldUpByTheDatabaseFailInBoundedTime_data();
    void readsHeldUpByTheDatabaseFailInBoundedTime();
    // Last: it stops the database and starts it again.
    void quotaLetsWritesThroughAndSaysSoWhileTheDatabaseIsDown();

private:
    std::unique_ptr<DescriptionStore> open(const QString &place);
    std::unique_ptr<ByteQuota> openQuota(const QString &place, qint64 bytesPerHour);

    PostgresServer m_postgres;
    QString m_postgresMissing;
};

void DescriptionStoreTest::initTestCase_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

void DescriptionStoreTest::initTestCase()
{
    m_postgresMissing = PostgresServer::unavailableReason();
    if (m_postgresMissing.isEmpty() && !m_postgres.start(&m_postgresMissing))
        QFAIL(qPrintable(m_postgresMissing));
}

void DescriptionStoreTest::init()
{
    QFETCH_GLOBAL(QString, engine);
    if (engine == u"postgresql" && !m_postgresMissing.isEmpty())
        QSKIP(qPrintable(m_postgresMissing));
}

std::unique_ptr<DescriptionStore> DescriptionStoreTest::open(const QString &place)
{
    QFETCH_GLOBAL(QString, engine);
    QString error;
    std::unique_ptr<DescriptionStore> store = openStore(engine, place, m_postgres, &error);
    if (!store)
        qWarning("cannot open the %s store: %s", qPrintable(engine), qPrintable(error));
    return store;
}

// The byte quota that goes with the engine: in memory beside SQLite, in the database beside
// PostgreSQL, where several instances share it.
std::unique_ptr<ByteQuota> DescriptionStoreTest::openQuota(const QString &place,
                                                           qint64 bytesPerHour)
{
    QFETCH_GLOBAL(QString, engine);
    if (engine != u"postgresql")
        return std::make_unique<MemoryByteQuota>(bytesPerHour);
    auto quota = std::make_unique<PostgresByteQuota>(
        databaseFor(u'q', place, m_postgres), bytesPerHour,
        [](const QString &warning) { qWarning("%s", qPrintable(warning)); });
    QString error;
    if (!quota->open(&error)) {
        qWarning("cannot open the %s quota: %s", qPrintable(engine), qPrintable(error));
        return nullptr;
    }
    return quota;
}

void DescriptionStoreTest::everySubmissionIsKeptAsTheNextVersion()
{
    QTemporaryDir dir;
    const Description first{idOf(1), "A{splitter}B", "L1;L2", "x.avi", "S1;;S3;"};
    Description second = first;
    second.fn = QStringLiteral("y.avi");
    second.mi.clear();
    const Description other{idOf(2), "", "", "z.avi", ""};
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    {
        const std::unique_ptr<DescriptionStore> store = open(dir.path());
        QVERIFY(store);
        QVERIFY(store->versions(first.id).value().isEmpty());
        QVERIFY(!store->get(first.id, 1).value);
        QCOMPARE(addVersion(*store, first), std::optional<int>(1));
        QCOMPARE(addVersion(*store, other), std::optional<int>(1));
        QCOMPARE(addVersion(*store, second), std::optional<int>(2));
    }
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    const std::unique_ptr<DescriptionStore> reopened = open(dir.path());
    QVERIFY(reopened);
    const QList<DescriptionVersion> versions = reopened->versions(first.id).value();
    QCOMPARE(versions.size(), 2);
    for (int i = 0; i < versions.size(); ++i) {
        QCOMPARE(versions[i].number, i + 1);
        QVERIFY(versions[i].created >= before && versions[i].created <= after);
    }
    QCOMPARE(reopened->get(first.id, 1).value, std::optional<Description>(first));
    QCOMPARE(reopened->get(first.id, 2).value, std::optional<Description>(second));
    QVERIFY(!reopened->get(first.id, 3).value);
    QVERIFY(!reopened->get(first.id, 0).value);
    QCOMPARE(reopened->versions(other.id).value().size(), 1);
    QCOMPARE(reopened->get(other.id, 1).value, std::optional<Description>(other));
}

void DescriptionStoreTest::valuesReachTheEngineAsData()
{
    QTemporaryDir dir;
    const std::unique_ptr<DescriptionStore> store = open(dir.path());
    QVERIFY(store);
    const QString hostile = QStringLiteral("'); DROP TABLE description_versions; --");
    const Description description{idOf(3), hostile, QString::fromUtf8("\xc5\xbc\xc3\xb3\xc5\x82w"),
                                  QString::fromUtf8("a\0b", 3), "\"%_*\\"};
    QCOMPARE(addVersion(*store, description), std::optional<int>(1));
    QCOMPARE(store->get(description.id, 1).value, std::optional<Description>(description));
    QVERIFY(store->versions(QStringLiteral("' OR '1'='1")).value().isEmpty());
    QVERIFY(!store->get(QStringLiteral("' OR '1'='1"), 1).value);
    QCOMPARE(addVersion(*store, description), std::optional<int>(2));
}

void DescriptionStoreTest::concurrentSubmissionsGetDistinctVersions()
{
    QTemporaryDir dir;
    const std::unique_ptr<DescriptionStore> store = open(dir.path());
    QVERIFY(store);
    constexpr int writers = 8;
    constexpr int each = 25;
    onThreads(writers, [&](int t) {
        for (int i = 0; i < each; ++i) {
            const QString text = QStringLiteral("%1/%2").arg(t).arg(i);
            addVersion(*store, {idOf(0), text, {}, {}, {}});
            addVersion(*store, {idOf(100 + t * each + i), text, {}, {}, {}});
        }
    });

    const QList<DescriptionVersion> shared = store->versions(idOf(0)).value();
    QCOMPARE(shared.size(), writers * each);
    QSet<QString> texts;
    for (int i = 0; i < shared.size(); ++i) {
        QCOMPARE(shared[i].number, i + 1);
        texts.insert(store->get(idOf(0), i + 1).value.value_or(Description{}).mi);
    }
    QCOMPARE(texts.size(), writers * each);
    for (int t = 0; t < writers; ++t) {
        for (int i = 0; i < each; ++i) {
            const std::optional<Description> own = store->get(idOf(100 + t * each + i), 1).value;
            QCOMPARE(own.value_or(Description{}).mi, QStringLiteral("%1/%2").arg(t).arg(i));
        }
    }
}

void DescriptionStoreTest::newVersionsAreLimitedPerRollingHour()
{
    QTemporaryDir dir;
    const std::unique_ptr<DescriptionStore> store = open(dir.path());
    QVERIFY(store);
    using Result = VersionAddition::Result;
    const qint64 start = 1'800'000'000;
    const Description description{idOf(5), "r", {}, "a.mkv", {}};
    const Description other{idOf(6), "r", {}, "a.mkv", {}};
    for (int i = 0; i < 3; ++i) {
        const VersionAddition kept = store->add(description, {}, {3, start + i});
        QCOMPARE(kept.result, Result::Kept);
        QCOMPARE(kept.version, i + 1);
    }
    // The first of the hour's three leaves it at start + 3600.
    const VersionAddition refused = store->add(description, {}, {3, start + 100});
    QCOMPARE(refused.result, Result::TooMany);
    QCOMPARE(refused.retryAfter, 3500);
    QCOMPARE(store->add(other, {}, {3, start + 100}).result, Result::Kept);
    QCOMPARE(store->versions(description.id).value().size(), 3);
    QCOMPARE(store->add(description, {}, {3, start + 3599}).result, Result::TooMany);
    const VersionAddition later = store->add(description, {}, {3, start + 3600});
    QCOMPARE(later.result, Result::Kept);
    QCOMPARE(later.version, 4);
    QCOMPARE(store->versions(description.id).value().constLast().created, start + 3600);
    // A lower limit counts the versions already in the hour.
    QCOMPARE(store->add(description, {}, {1, start + 3601}).result, Result::TooMany);
    // 0 is no limit.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(store->add(description, {}, {0, start + 3602}).result, Result::Kept);
}

void DescriptionStoreTest::theLimitHoldsForConcurrentSubmissions()
{
    QTemporaryDir dir;
    const std::unique_ptr<DescriptionStore> store = open(dir.path());
    QVERIFY(store);
    // Two senders of one id at once, each on four threads: each gets exactly its own limit.
    constexpr int writers = 8;
    constexpr int limit = 10;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const Sender senders[2] = {store->senderOf(QStringLiteral("192.0.2.1")),
                               store->senderOf(QStringLiteral("192.0.2.2"))};
    std::atomic<int> kept[2] = {0, 0};
    std::atomic<int> refused = 0;
    onThreads(writers, [&](int t) {
        for (int i = 0; i < 5; ++i) {
            const VersionAddition added =
                store->add({idOf(9), "m", {}, {}, {}}, senders[t % 2], {limit, now});
            (added.result == VersionAddition::Result::Kept ? kept[t % 2] : refused) += 1;
        }
    });
    QCOMPARE(kept[0].load(), limit);
    QCOMPARE(kept[1].load(), limit);
    QCOMPARE(refused.load(), writers * 5 - 2 * limit);
    const QList<DescriptionVersion> versions = store->versions(idOf(9)).value();
    QCOMPARE(versions.size(), 2 * limit);
    QCOMPARE(versions.constLast().number, 2 * limit);
}

void DescriptionStoreTest::eachSenderOfAnIdHasAnHourOfItsOwn()
{
    QTemporaryDir dir;
    const std::unique_ptr<DescriptionStore> store = open(dir.path());
    QVERIFY(store);
    using Result = VersionAddition::Result;
    const qint64 start = 1'800'000'000;
    const Description description{idOf(5), "r", {}, "a.mkv", {}};
    const Sender owner = store->senderOf(QStringLiteral("192.0.2.1"));
    const Sender stranger = store->senderOf(QStringLiteral("198.51.100.7"));
    // A stranger who fills their hour of the id first leaves the owner's hour untouched.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(store->add(description, stranger, {3, start + i}).result, Result::Kept);
    QCOMPARE(store->add(description, stranger, {3, start + 50}).result, Result::TooMany);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(store->add(description, owner, {3, start + 100 + i}).result, Result::Kept);
    // Each is told when their own hour has room again.
    QCOMPARE(store->add(description, owner, {3, start + 200}).retryAfter, 3500);
    QCOMPARE(store->add(description, stranger, {3, start + 200}).retryAfter, 3400);
    QCOMPARE(store->versions(description.id).value().size(), 6);
}

void DescriptionStoreTest::viewersSeeTheirOwnLatestOrTheFirstSenders_data()
{
    // Who sent each version in turn ("" not known) and which version each viewer is shown.
    QTest::addColumn<QStringList>("senders");
    QTest::addColumn<QStringList>("viewers");
    QTest::addColumn<QList<int>>("shown");
    QTest::newRow("a stranger's versions replace nobody's")
        << QStringList{"a", "b", "a", "b"} << QStringList{"a", "b", "c", ""}
        << QList<int>{3, 4, 3, 3};
    QTest::newRow("one sender") << QStringList{"a", "a"} << QStringList{"a", "c"}
                                << QList<int>{2, 2};
    QTest::newRow("versions of no known sender are the first sender's")
        << QStringList{"a", "b", ""} << QStringList{"a", "b", "c"} << QList<int>{3, 2, 3};
    QTest::newRow("from before senders were recorded")
        << QStringList{"", "", "b"} << QStringList{"b", "c", ""} << QList<int>{3, 2, 2};
}

void DescriptionStoreTest::viewersSeeTheirOwnLatestOrTheFirstSenders()
{
    QFETCH(QStringList, senders);
    QFETCH(QStringList, viewers);
    QFETCH(QList<int>, shown);
    QTemporaryDir dir;
    const std::unique_ptr<DescriptionStore> store = open(dir.path());
    QVERIFY(store);
    const auto senderNamed = [&](const QString &name) {
        return name.isEmpty() ? Sender{} : store->senderOf(QStringLiteral("10.0.0.") + name);
    };
    const QString id = idOf(7);
    QVERIFY(!store->shownVersion(id, senderNamed("a")).value);
    for (const QString &sender : senders)
        QVERIFY(addVersion(*store, {id, sender, {}, {}, {}}, senderNamed(sender)));
    for (int i = 0; i < viewers.size(); ++i)
        QCOMPARE(store->shownVersion(id, senderNamed(viewers[i])).value,
                 std::optional<int>(shown[i]));
    QCOMPARE(store->versions(id).value().size(), senders.size());
    QCOMPARE(store->versions(id).value().constFirst().sender, senderNamed(senders.constFirst()));
}

void DescriptionStoreTest::sendersAreKeyedHashesKeptWithTheDatabase()
{
    QTemporaryDir dir;
    const QString client = QStringLiteral("203.0.113.9");
    Sender first;
    {
        const std::unique_ptr<DescriptionStore> store = open(dir.path());
        QVERIFY(store);
        first = store->senderOf(client);
        QVERIFY(addVersion(*store, {idOf(1), "m", {}, {}, {}}, first));
    }
    const std::unique_ptr<DescriptionStore> reopened = open(dir.path());
    QVERIFY(reopened);
    QCOMPARE(reopened->senderOf(client), first);
    QCOMPARE(reopened->versions(idOf(1)).value().constFirst().sender, first);
    QCOMPARE(first.hash.size(), 32);
    QVERIFY(first != reopened->senderOf(QStringLiteral("203.0.113.10")));
    // Made at random per database: another one hashes the same client otherwise, and the hash is
    // not a plain one of the address.
    QTemporaryDir otherDir;
    const std::unique_ptr<DescriptionStore> other = open(otherDir.path());
    QVERIFY(other);
    QVERIFY(other->senderOf(client) != first);
    QVERIFY(first.hash != QCryptographicHash::hash(client.toUtf8(), QCryptographicHash::Sha256));
}

void DescriptionStoreTest::versionsArePagedNewestFirst()
{
    QTemporaryDir dir;
    const std::unique_ptr<DescriptionStore> store = open(dir.path());
    QVERIFY(store);
    for (int i = 0; i < 45; ++i)
        QVERIFY(addVersion(*store, {idOf(4), QString::number(i), {}, {}, {}}));
    addVersion(*store, {idOf(3), "x", {}, {}, {}});
    const auto numbers = [&](int before, int count) {
        QList<int> found;
        const QList<DescriptionVersion> versions =
            store->versionsBefore(idOf(4), before, count).value_or(QList<DescriptionVersion>{});
        for (const DescriptionVersion &version : versions)
            found.append(version.number);
        return found;
    };
    const auto range = [](int from, int to) {
        QList<int> descending;
        for (int n = from; n >= to; --n)
            descending.append(n);
        return descending;
    };
    QCOMPARE(numbers(std::numeric_limits<int>::max(), 20), range(45, 26));
    QCOMPARE(numbers(26, 20), range(25, 6));
    QCOMPARE(numbers(6, 20), range(5, 1));
    QCOMPARE(numbers(1, 20), QList<int>());
    QVERIFY(store->versionsBefore(idOf(8), 100, 20).value().isEmpty());
}

void DescriptionStoreTest::everyVersionsLinksAndTheUsageAreRead()
{
    QTemporaryDir dir;
    const std::unique_ptr<DescriptionStore> store = open(dir.path());
    QVERIFY(store);
    QCOMPARE(store->linksAfter({}, 0, 10).value_or(QList<VersionLinks>{{}}).size(), 0);
    // Values with characters of two and three bytes in UTF-8, so bytes are not characters.
    const Description first{idOf(2), QString::fromUtf8("\xc5\xbc"), "t1", "f", "s1"};
    const Description second{idOf(2), "m", QString::fromUtf8("t2\xe2\x82\xac"), "", ""};
    const Description other{idOf(1), "mm", "t3", "", "s3"};
    for (const Description &description : {first, second, other})
        QVERIFY(addVersion(*store, description));

    QList<QString> seen;
    QString afterId;
    int afterVersion = 0;
    for (int pages = 0; pages < 10; ++pages) {
        const std::optional<QList<VersionLinks>> page = store->linksAfter(afterId, afterVersion, 2);
        QVERIFY(page);
        for (const VersionLinks &links : *page)
            seen.append(QStringLiteral("%1/%2 %3 %4")
                            .arg(links.id.right(1))
                            .arg(links.version)
                            .arg(links.th, links.sc));
        if (page->size() < 2)
            break;
        afterId = page->constLast().id;
        afterVersion = page->constLast().version;
    }
    QCOMPARE(seen,
             (QList<QString>{"1/1 t3 s3", "2/1 t1 s1", QString::fromUtf8("2/2 t2\xe2\x82\xac ")}));

    const std::optional<StoreUsage> usage = store->usage();
    QVERIFY(usage);
    QCOMPARE(usage->pages, 2);
    QCOMPARE(usage->versions, 3);
    // Latest versions: second (1 + 5) and other (2 + 2 + 2); all: first too (2 + 2 + 1 + 2).
    QCOMPARE(usage->pageBytes, 12);
    QCOMPARE(usage->versionBytes, 19);
}

// The totals are kept as versions come, not counted at each read: they must match a count of
// what is there after new ids, larger and smaller new versions, a refused one, many at once and
// a restart.
void DescriptionStoreTest::usageStaysExactAsVersionsAreKept()
{
    QTemporaryDir dir;
    std::unique_ptr<DescriptionStore> store = open(dir.path());
    QVERIFY(store);
    QCOMPARE(usageOf(*store), StoreUsage{});
    QStringList ids{idOf(1), idOf(2)};
    const QString wide = QString::fromUtf8("\xc5\xbc\xe2\x82\xac");
    QVERIFY(addVersion(*store, {idOf(1), "report", "t", "f.mkv", "s"}));
    QCOMPARE(usageOf(*store), (StoreUsage{1, 13, 1, 13}));
    QVERIFY(addVersion(*store, {idOf(1), wide.repeated(100), "", "", ""}));
    QCOMPARE(usageOf(*store), (StoreUsage{1, 500, 2, 513}));
    QVERIFY(addVersion(*store, {idOf(1), "m", "", "", ""}));
    QVERIFY(addVersion(*store, {idOf(2), "", "", "", ""}));
    QCOMPARE(usageOf(*store), (StoreUsage{2, 1, 4, 514}));
    const Sender sender = store->senderOf(QStringLiteral("10.0.0.1"));
    const VersionLimit one{1, QDateTime::currentSecsSinceEpoch()};
    QCOMPARE(store->add({idOf(3), "kept", "", "", ""}, sender, one).result,
             VersionAddition::Result::Kept);
    QCOMPARE(store->add({idOf(3), "refused", "", "", ""}, sender, one).result,
             VersionAddition::Result::TooMany);
    ids += idOf(3);
    QCOMPARE(usageOf(*store), countedUsage(*store, ids));

    // Many at once: new ids and new versions of shared ones.
    onThreads(8, [&](int t) {
        for (int i = 0; i < 5; ++i) {
            addVersion(*store, {idOf(10 + t), wide.repeated(t + i), "", "", ""});
            addVersion(*store, {idOf(1 + i % 2), QString(t * 10 + i, u'x'), "", "", ""});
        }
    });
    for (int t = 0; t < 8; ++t)
        ids += idOf(10 + t);
    const StoreUsage counted = countedUsage(*store, ids);
    QCOMPARE(counted.versions, 85);
    QCOMPARE(usageOf(*store), counted);

    store.reset();
    store = open(dir.path());
    QVERIFY(store);
    QCOMPARE(usageOf(*store), counted);
    QVERIFY(addVersion(*store, {idOf(2), "after the restart", "", "", ""}));
    QCOMPARE(usageOf(*store), countedUsage(*store, ids));
}

void DescriptionStoreTest::pruneKeepsEveryImageAnyVersionLinks()
{
    QTemporaryDir dir;
    const std::unique_ptr<DescriptionStore> store = open(dir.path());
    QVERIFY(store);
    ImageStore images(dir.filePath(QStringLiteral("images")));
    QVERIFY(images.open());
    // Four small distinct images, all written long ago.
    QStringList names;
    for (int i = 0; i < 4; ++i) {
        const QByteArray bytes =
            QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNgAAA"
                                   "AAgABSK+kcQAAAABJRU5ErkJggg==");
        QByteArray distinct = bytes;
        names.append(imageName(distinct.append(char(i)), ImageFormat::Png));
        QFile file(dir.filePath(QStringLiteral("images/") + names.last()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(distinct) == distinct.size() && file.flush());
        QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-10),
                                 QFileDevice::FileModificationTime));
    }
    const QString base = QStringLiteral("http://h/i/");
    // Linked by an earlier version only, in sc only, and by a version past the first page of
    // the prune's read (it reads 500 at a time, in the order of ids).
    QVERIFY(addVersion(*store, {idOf(1), {}, base + names[0], {}, {}}));
    QVERIFY(addVersion(*store, {idOf(1), {}, QStringLiteral("http://h/other.png"), {}, {}}));
    QVERIFY(addVersion(*store, {idOf(2), {}, {}, {}, QStringLiteral("x;") + base + names[1]}));
    for (int i = 0; i < 510; ++i)
        QVERIFY(addVersion(*store, {idOf(10), QString::number(i), {}, {}, {}}));
    QVERIFY(addVersion(*store, {idOf(11), {}, base + names[2], {}, {}}));

    const PruneReport report =
        pruneImages(images, *store, 2 * 86400, QDateTime::currentSecsSinceEpoch());
    QVERIFY(report.complete);
    QCOMPARE(report.removed, QStringList{names[3]});
    for (int i = 0; i < 3; ++i)
        QVERIFY2(QFile::exists(dir.filePath(QStringLiteral("images/") + names[i])),
                 qPrintable(names[i]));
}

void DescriptionStoreTest::quotaCountsEachClientOverARollingHour()
{
    QTemporaryDir dir;
    const std::unique_ptr<ByteQuota> quota = openQuota(dir.path(), 1000);
    QVERIFY(quota);
    const qint64 start = 1'800'000'000; // on a minute's start
    QVERIFY(quota->take("a", 600, start).taken);
    QVERIFY(quota->take("b", 1000, start).taken); // another client has an hour of its own
    QVERIFY(quota->take("a", 300, start + 30).taken);
    // Full: the first minute's 600 bytes leave the hour an hour after that minute ended.
    const ByteQuota::Decision full = quota->take("a", 200, start + 100);
    QVERIFY(!full.taken);
    QCOMPARE(full.retryAfter, 3600 + 60 - 100);
    QVERIFY(!quota->take("a", 200, start + 3659).taken);
    QVERIFY(quota->take("a", 200, start + 3660).taken);

    // Bytes of a write that was then not stored are not counted.
    QVERIFY(quota->take("c", 900, start).taken);
    QVERIFY(!quota->take("c", 200, start + 1).taken);
    quota->giveBack("c", 900, start);
    QVERIFY(quota->take("c", 1000, start + 2).taken);

    // More than an hour holds never fits: it is said as an hour.
    const ByteQuota::Decision tooLarge = quota->take("d", 1001, start);
    QVERIFY(!tooLarge.taken);
    QCOMPARE(tooLarge.retryAfter, 3600);
    // Addresses as clients send them are data, never part of a statement.
    QVERIFY(quota->take("'); DROP TABLE client_quota; --", 10, start).taken);
    QVERIFY(!quota->take("b", 1, start + 10).taken);

    const std::unique_ptr<ByteQuota> unlimited = openQuota(dir.path() + QStringLiteral("/none"), 0);
    QVERIFY(unlimited);
    QVERIFY(unlimited->take("a", std::numeric_limits<qint64>::max() / 2, start).taken);
    QVERIFY(unlimited->take("a", std::numeric_limits<qint64>::max() / 2, start).taken);

    // The /64s of one /56 share four hours, however many of them write; another /56 has its own.
    qint64 stored = 0;
    for (int network = 0; network < 16; ++network) {
        for (int write = 0; write < 4; ++write)
            stored += quota->take(QStringLiteral("2001:db8:0:%1::/64").arg(network + 1, 0, 16), 250,
                                  start)
                              .taken
                          ? 250
                          : 0;
    }
    QCOMPARE(stored, 4000);
    QVERIFY(quota->take("2001:db8:0:100::/64", 1000, start).taken);
    quota->giveBack("2001:db8:0:1::/64", 250, start);
    QVERIFY(quota->take("2001:db8:0:10::/64", 250, start).taken);
    QVERIFY(!quota->take("2001:db8:0:10::/64", 1, start).taken);
}

void DescriptionStoreTest::quotaHoldsForConcurrentWrites()
{
    QTemporaryDir dir;
    const std::unique_ptr<ByteQuota> quota = openQuota(dir.path(), 1000);
    QVERIFY(quota);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    std::atomic<int> taken = 0;
    onThreads(8, [&](int) {
        for (int i = 0; i < 5; ++i)
            taken += quota->take("shared", 100, now).taken ? 1 : 0;
    });
    QCOMPARE(taken.load(), 10);
}

void DescriptionStoreTest::readsHeldUpByTheDatabaseFailInBoundedTime_data()
{
    QTest::addColumn<QString>("urlOptions");
    // The server ends the statement itself.
    QTest::newRow("statement timeout") << QString();
    // A server that ends nothing, as one that stopped: the wait for the answer ends it.
    QTest::newRow("no answer") << QStringLiteral("options=-c%20statement_timeout%3D0");
}

// A read that the database holds up (here by a lock another session keeps) fails within seconds
// for every thread at once, more threads than there are connections among them, instead of
// holding them for as long as the lock is kept; and a failure, never "no such version".
void DescriptionStoreTest::readsHeldUpByTheDatabaseFailInBoundedTime()
{
    QFETCH_GLOBAL(QString, engine);
    QFETCH(QString, urlOptions);
    if (engine != u"postgresql")
        QSKIP("SQLite's readers never wait for a writer");
    QTemporaryDir dir;
    const QString url = databaseFor(u'p', dir.path(), m_postgres);
    PostgresDescriptionStore store(url + (urlOptions.isEmpty() ? QString() : u'?' + urlOptions));
    QString error;
    QVERIFY2(store.open(std::chrono::seconds(60), &error), qPrintable(error));
    const Description description{idOf(1), "m", {}, "a.mkv", {}};
    QCOMPARE(addVersion(store, description), std::optional(1));

    // A transaction left open on a connection of its own, holding the table.
    PostgresConnections holder(url, 1);
    QVERIFY(
        holder.run({"BEGIN; LOCK TABLE description_versions IN ACCESS EXCLUSIVE MODE", {}}).ok());
    constexpr int readers = 20;
    std::atomic<int> failed = 0;
    std::atomic<int> done = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&] {
            failed += store.get(description.id, 1).failed ? 1 : 0;
            ++done;
        });
    }
    const bool allDone = QTest::qWaitFor([&] { return done == readers; }, 60000);
    // Let go of the lock whatever happened, so that the threads end.
    holder.run({"ROLLBACK", {}});
    for (std::thread &thread : threads)
        thread.join();
    QVERIFY(allDone);
    QCOMPARE(failed.load(), readers);
    // Once the database answers again, so does the store.
    QCOMPARE(store.get(description.id, 1).value, std::optional(description));
}

void DescriptionStoreTest::quotaLetsWritesThroughAndSaysSoWhileTheDatabaseIsDown()
{
    QFETCH_GLOBAL(QString, engine);
    if (engine != u"postgresql")
        QSKIP("only the quota in the database can lose its engine");
    QTemporaryDir dir;
    QStringList warnings;
    PostgresByteQuota quota(databaseFor(u'q', dir.path(), m_postgres), 1000,
                            [&warnings](const QString &warning) { warnings.append(warning); });
    QString error;
    QVERIFY2(quota.open(&error), qPrintable(error));
    const qint64 start = 1'800'000'000;
    QVERIFY(quota.take("a", 1000, start).taken);
    QVERIFY(warnings.isEmpty());

    // The hour is full, yet writes go through while nothing can count them, and the operator is
    // told once.
    QVERIFY(m_postgres.stop());
    QVERIFY(quota.take("a", 500, start + 1).taken);
    QVERIFY(quota.take("a", 500, start + 2).taken);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings[0].startsWith("warning: the quota in the database cannot be counted") &&
                 warnings[0].endsWith("let through uncounted until it answers"),
             qPrintable(warnings[0]));

    // Once it answers, the hour it kept is counted again, and that is said too.
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
    QVERIFY(!quota.take("a", 500, start + 3).taken);
    QCOMPARE(
        warnings,
        (QStringList{warnings[0], "the quota in the database answers again; writes are counted"}));
}

QTEST_GUILESS_MAIN(DescriptionStoreTest)
#include "tst_descriptionstore.moc"
