// SPDX-License-Identifier: MIT
#include "server/descriptions/sqlitedescriptionstore.h"
#include "server/images/imagestore.h"
#include "serverfixture.h"
#include "storeaccess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sqlite3.h>
#include <thread>
#include <vector>

namespace {

// A descriptions file exactly as the releases before versions wrote it: one row per id.
bool writeReleasedLayout(const QString &path, const QList<Description> &rows, qint64 updated)
{
    sqlite3 *db = nullptr;
    // ok gathers the outcome of the steps, and once it is false the later inserts are skipped. No
    // user_version is set, so the file reports SQLite's default of 0, which tells it apart from
    // the numbered layouts.
    bool ok =
        sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK &&
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL;"
                     "PRAGMA synchronous=FULL;"
                     "CREATE TABLE IF NOT EXISTS descriptions ("
                     " id TEXT PRIMARY KEY NOT NULL,"
                     " mi TEXT NOT NULL, th TEXT NOT NULL, fn TEXT NOT NULL, sc TEXT NOT NULL,"
                     " updated INTEGER NOT NULL);",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const Description &row : rows) {
        sqlite3_stmt *insert = nullptr;
        ok = ok && sqlite3_prepare_v2(db,
                                      "INSERT INTO descriptions (id, mi, th, fn, sc, updated)"
                                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                      -1, &insert, nullptr) == SQLITE_OK;
        // The list keeps the UTF-8 buffers alive while they are bound. SQLite counts parameters
        // from 1, so entry i goes to parameter i + 1, and the time takes the sixth.
        const QList<QByteArray> values{row.id.toUtf8(), row.mi.toUtf8(), row.th.toUtf8(),
                                       row.fn.toUtf8(), row.sc.toUtf8()};
        // SQLITE_TRANSIENT makes SQLite copy each text. An empty text is bound with length 0 and
        // stored as an empty string, not as NULL, which the columns would refuse.
        for (int i = 0; ok && i < values.size(); ++i)
            sqlite3_bind_text(insert, i + 1, values[i].constData(), int(values[i].size()),
                              SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 6, updated);
        // An insert yields no rows, so success is SQLITE_DONE and not SQLITE_ROW. No transaction
        // is open, so each row is committed by itself.
        ok = ok && sqlite3_step(insert) == SQLITE_DONE;
        // This also runs when the prepare was skipped or failed, since finalizing a null statement
        // does nothing. A statement left open would make sqlite3_close report SQLITE_BUSY and keep
        // the file open.
        sqlite3_finalize(insert);
    }
    sqlite3_close(db);
    return ok;
}

// A descriptions file as the releases with versions and no senders wrote it, with the versions
// 1 and 2 of one id; `extra` runs after it.
bool writeVersionsLayout(const QString &path, const char *extra = "")
{
    sqlite3 *db = nullptr;
    // The INSERT names no columns, so its values have to follow the order in the CREATE TABLE.
    // user_version 1 is what marks the layout, and extra runs last so that it finds the finished
    // file.
    const bool ok =
        sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK &&
        sqlite3_exec(
            db,
            "PRAGMA journal_mode=WAL;"
            "CREATE TABLE description_versions ("
            " id TEXT NOT NULL, version INTEGER NOT NULL,"
            " mi TEXT NOT NULL, th TEXT NOT NULL, fn TEXT NOT NULL, sc TEXT NOT NULL,"
            " created INTEGER NOT NULL,"
            " PRIMARY KEY (id, version));"
            "INSERT INTO description_versions VALUES"
            " ('00112233445566778899aabbccddeeff', 1, 'm1', '', 'one.mkv', '', 1700000000),"
            " ('00112233445566778899aabbccddeeff', 2, 'm2', '', 'two.mkv', '', 1700000100);"
            "PRAGMA user_version = 1;",
            nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, extra, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Reads the layout number over a connection of its own, so the answer is what the file holds and
// not what a store remembers. A failure gives -1, which matches none of the layouts the tests
// expect.
qint64 layoutOf(const QString &path)
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *statement = nullptr;
    qint64 layout = -1;
    if (sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        layout = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return layout;
}

} // namespace

// Tests ImageStore and SqliteDescriptionStore on real files. Each slot has its own QTemporaryDir,
// removed when the slot ends, so the slots do not depend on each other or on their order. The
// upgrade tests prepare an older file through the SQLite C interface and then open it with the
// store. Several open it twice: the first pass upgrades, and the second shows that the result is
// on disk and that opening an upgraded file changes nothing more.
class ServerStoreTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameImageSameFile();
    void loadRefusesNamesItDidNotMake();
    void saveFailsInAFolderThatCannotBeWritten();
    void concurrentImageWritersLeaveOneFile();
    void olderDescriptionFileIsUpgradedInPlace();
    void versionsWithoutSendersAreTheFirstSenders();
    void totalsAreCountedOnceForAFileWithoutThem();
    void failedUpgradeLeavesTheFileAsItWas();
    void fileOfANewerLayoutIsLeftAlone();
    void unopenableDatabaseSaysWhy();
    void failedReadsAreNeverTakenForFewerRows();
};

// The name comes from the content, so a second save of the same bytes has to return the first
// name. Comparing the whole folder listing also shows that no temporary file stays behind.
void ServerStoreTest::sameImageSameFile()
{
    QTemporaryDir dir;
    ImageStore store(dir.filePath(QStringLiteral("images")));
    QVERIFY(store.open());
    const QByteArray png = encodeImage(samplePicture(20, 10), "PNG");
    const std::optional<QString> first = storeImage(store, png);
    const std::optional<QString> second = storeImage(store, png);
    QVERIFY(first);
    QCOMPARE(second, first);
    QCOMPARE(QDir(dir.filePath(QStringLiteral("images"))).entryList(QDir::Files),
             QStringList{*first});
    QCOMPARE(readStoredImage(store, *first), std::optional<QByteArray>(png));
    QVERIFY(!storeImage(store, "not an image"));
}

void ServerStoreTest::loadRefusesNamesItDidNotMake()
{
    QTemporaryDir dir;
    // The file really exists one level above the image folder, so ../secret.png would reach it if
    // the name were simply joined to the path. The refusal therefore cannot come from a missing
    // file.
    QFile secret(dir.filePath(QStringLiteral("secret.png")));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    ImageStore store(dir.filePath(QStringLiteral("images")));
    QVERIFY(store.open());
    QVERIFY(!readStoredImage(store, QStringLiteral("../secret.png")));
    // This name is well formed, but nothing was stored under it, so here it is the lookup that has
    // to fail.
    QVERIFY(!readStoredImage(store, QString(64, u'0') + QStringLiteral(".png")));
    QVERIFY(!readStoredImage(store, QString()));
}

void ServerStoreTest::saveFailsInAFolderThatCannotBeWritten()
{
    QTemporaryDir dir;
    // A plain file takes the place of the folder. This blocks the store even for a user whom
    // folder permissions would not stop.
    QFile blocker(dir.filePath(QStringLiteral("images")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ImageStore store(dir.filePath(QStringLiteral("images")));
    QVERIFY(!store.open());
    // A store that failed to open has to report the failed save too, not return a name for an
    // image that is not on disk.
    QVERIFY(!storeImage(store, encodeImage(samplePicture(4, 4), "PNG")));
}

void ServerStoreTest::concurrentImageWritersLeaveOneFile()
{
    QTemporaryDir dir;
    ImageStore images(dir.filePath(QStringLiteral("images")));
    QVERIFY(images.open());
    const QByteArray png = encodeImage(samplePicture(16, 16), "PNG");
    std::vector<std::thread> writers;
    // Eight threads save the same image 25 times each, 200 saves that compete for one file name.
    // The results are judged only after the threads have ended.
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                storeImage(images, png);
        });
    }
    // Joining has to come before the checks, so that no save is still under way. It is also
    // required before the vector goes away, because destroying a running std::thread ends the
    // program, and the threads use images and png by reference.
    for (std::thread &writer : writers)
        writer.join();
    QCOMPARE(QDir(dir.filePath(QStringLiteral("images"))).entryList(QDir::Files),
             QStringList{imageName(png, ImageFormat::Png)});
    QCOMPARE(readStoredImage(images, imageName(png, ImageFormat::Png)),
             std::optional<QByteArray>(png));
}

void ServerStoreTest::olderDescriptionFileIsUpgradedInPlace()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("descriptions.sqlite"));
    // The rows cover separators inside texts, a row with four empty texts, and a text of 70000
    // characters, which is more than the largest SQLite page of 65536 bytes can hold.
    const QList<Description> written{
        {"00112233445566778899aabbccddeeff", "A: 1{splitter}B", "L1;L2", "x y.avi", "S1;;S3;"},
        {"ffeeddccbbaa99887766554433221100", "", "", "", ""},
        {"0123456789abcdef0123456789abcdef", QString(70000, u'R'), "", "z.avi", ""}};
    QVERIFY(writeReleasedLayout(path, written, 1700000000));

    for (int opening = 0; opening < 2; ++opening) {
        // The store lives for one pass, so the second pass reads everything back from the file.
        SqliteDescriptionStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        for (const Description &description : written) {
            const QList<DescriptionVersion> versions = store.versions(description.id).value();
            // The first pass adds version 2 to the first id at its end, so that id has 1 version
            // in pass 0 and 2 in pass 1. The others keep 1.
            QCOMPARE(versions.size(), description.id == written[0].id ? 1 + opening : 1);
            // The old row becomes version 1, and its time of last update becomes the time of that
            // version.
            QCOMPARE(versions.first(), (DescriptionVersion{1, 1700000000, {}}));
            QCOMPARE(store.get(description.id, 1).value, std::optional<Description>(description));
        }
        if (opening == 0) {
            // A changed name makes version 2 differ from version 1, so a get that returned the
            // wrong version would show.
            Description next = written[0];
            next.fn = QStringLiteral("next.avi");
            QCOMPARE(addVersion(store, next), std::optional<int>(2));
            QCOMPARE(store.get(next.id, 2).value, std::optional<Description>(next));
        }
    }
}

void ServerStoreTest::versionsWithoutSendersAreTheFirstSenders()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("descriptions.sqlite"));
    QVERIFY(writeVersionsLayout(path));
    const QString id = QStringLiteral("00112233445566778899aabbccddeeff");
    // Declared outside the loop so that the sender computed in the first pass can be compared with
    // the one from the reopened file.
    Sender newcomer;
    for (int opening = 0; opening < 2; ++opening) {
        SqliteDescriptionStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        QCOMPARE(store.versions(id).value().constFirst(), (DescriptionVersion{1, 1700000000, {}}));
        // The totals are counted once at the upgrade, then kept by each insert.
        const StoreUsage usage = store.usage().value_or(StoreUsage{});
        // The order is pages, page bytes, versions, version bytes. Page bytes count only the
        // newest version of an id, and the id itself is not counted. m1 with one.mkv is 2 + 7 = 9
        // bytes and m2 with two.mkv the same, which gives 9 and 18. The added m3 with three.mkv is
        // 2 + 9 = 11, which gives 11 and 29.
        const QList<qint64> expected =
            opening == 0 ? QList<qint64>{1, 9, 2, 18} : QList<qint64>{1, 11, 3, 29};
        QCOMPARE((QList<qint64>{usage.pages, usage.pageBytes, usage.versions, usage.versionBytes}),
                 expected);
        if (opening == 0) {
            newcomer = store.senderOf(QStringLiteral("10.0.0.1"));
            QCOMPARE(addVersion(store, {id, "m3", {}, "three.mkv", {}}, newcomer),
                     std::optional<int>(3));
        }
        // The key made at the upgrade is the one read later.
        QCOMPARE(store.senderOf(QStringLiteral("10.0.0.1")), newcomer);
        QCOMPARE(store.shownVersion(id, newcomer).value, std::optional<int>(3));
        QCOMPARE(store.shownVersion(id, store.senderOf(QStringLiteral("10.0.0.2"))).value,
                 std::optional<int>(2));
    }
    QCOMPARE(layoutOf(path), 3);
}

void ServerStoreTest::totalsAreCountedOnceForAFileWithoutThem()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("descriptions.sqlite"));
    const QString id = QStringLiteral("00112233445566778899aabbccddeeff");
    const QString other = QStringLiteral("ffeeddccbbaa99887766554433221100");
    {
        // The inner scope closes the store before the file is changed over another connection.
        SqliteDescriptionStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        QVERIFY(addVersion(store, {id, QString::fromUtf8("\xc5\xbc"), "t", "a.mkv", ""}));
        QVERIFY(addVersion(store, {id, "m", "", "", "s;s"}));
        QVERIFY(addVersion(store, {other, "mm", "", "", ""}));
    }
    // The file as the previous release left it: no totals, layout 2.
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    // With the trigger and the table gone and the number set back to 2, the next open has to run
    // the step that counts the totals.
    QCOMPARE(sqlite3_exec(db,
                          "DROP TRIGGER description_versions_totals; DROP TABLE store_totals;"
                          "PRAGMA user_version = 2;",
                          nullptr, nullptr, nullptr),
             SQLITE_OK);
    sqlite3_close(db);
    for (int opening = 0; opening < 2; ++opening) {
        SqliteDescriptionStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        const StoreUsage usage = store.usage().value_or(StoreUsage{});
        // Sizes are UTF-8 bytes: the first version has 2 + 1 + 5 = 8, the second 1 + 3 = 4 and the
        // other id 2. All versions make 14, and the newest of each id make 4 + 2 = 6. The added
        // mmm brings 3 bytes: the sum grows to 17, and the pages become 4 + 3 = 7.
        const QList<qint64> expected =
            opening == 0 ? QList<qint64>{2, 6, 3, 14} : QList<qint64>{2, 7, 4, 17};
        QCOMPARE((QList<qint64>{usage.pages, usage.pageBytes, usage.versions, usage.versionBytes}),
                 expected);
        if (opening == 0)
            QVERIFY(addVersion(store, {other, "mmm", "", "", ""}));
    }
    QCOMPARE(layoutOf(path), 3);
}

void ServerStoreTest::failedUpgradeLeavesTheFileAsItWas()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("descriptions.sqlite"));
    // A table in the way of the upgrade's own.
    QVERIFY(writeVersionsLayout(path, "CREATE TABLE sender_key (other TEXT);"));
    {
        SqliteDescriptionStore store;
        QString error;
        // The upgrade has to stop at the existing table, and the message has to name it.
        QVERIFY(!store.open(path, &error));
        QVERIFY2(error.contains(u"sender_key"), qPrintable(error));
    }
    // The number still says 1, so the next open starts the upgrade from the beginning. Steps that
    // had stayed behind would then be in its way.
    QCOMPARE(layoutOf(path), 1);
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    // Neither the new column nor its index stayed.
    QCOMPARE(sqlite3_exec(db, "SELECT sender FROM description_versions", nullptr, nullptr, nullptr),
             SQLITE_ERROR);
    QCOMPARE(sqlite3_exec(db, "DROP TABLE sender_key", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    SqliteDescriptionStore store;
    QString error;
    // Once the obstacle is gone the same file upgrades, and both old versions are still there.
    QVERIFY2(store.open(path, &error), qPrintable(error));
    QCOMPARE(store.versions(QStringLiteral("00112233445566778899aabbccddeeff")).value().size(), 2);
}

void ServerStoreTest::fileOfANewerLayoutIsLeftAlone()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("descriptions.sqlite"));
    {
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
        // Setting the number writes the file, so the store meets a layout above the 3 it reaches
        // in the other tests.
        QCOMPARE(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(db);
    }
    SqliteDescriptionStore store;
    QString error;
    QVERIFY(!store.open(path, &error));
    QVERIFY(error.contains(u"newer"));
}

void ServerStoreTest::unopenableDatabaseSaysWhy()
{
    QTemporaryDir dir;
    SqliteDescriptionStore store;
    QString error;
    // SQLite creates a missing file but not missing folders, so this open cannot succeed.
    QVERIFY(!store.open(dir.filePath(QStringLiteral("missing/folder/d.sqlite")), &error));
    QVERIFY(!error.isEmpty());
}

// A read that breaks off after some rows, or cannot start, says so: the rows so far are not the
// id's versions, and a failed look is not "no such version".
void ServerStoreTest::failedReadsAreNeverTakenForFewerRows()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("descriptions.sqlite"));
    SqliteDescriptionStore store;
    QString error;
    QVERIFY2(store.open(path, &error), qPrintable(error));
    const Description description{
        QStringLiteral("00112233445566778899aabbccddeeff"), "m", {}, "a.mkv", {}};
    // The same texts are sent three times, and each sending still gets a version number of its
    // own.
    for (int version = 1; version <= 3; ++version)
        QCOMPARE(addVersion(store, description), std::optional(version));

    QVERIFY(breakSqliteReadsAtVersionOne(path));
    QCOMPARE(store.versions(description.id), std::nullopt);
    // Fewer than 20 versions lie below 4, so the read has to go on to version 1, where it breaks
    // off. The result is nothing at all, not the two rows read before.
    QCOMPARE(store.versionsBefore(description.id, 4, 20), std::nullopt);
    // Here versions 3 and 2 fill the limit of 2, so the read ends before it gets to version 1 and
    // succeeds.
    QCOMPARE(store.versionsBefore(description.id, 4, 2)->size(), 2);
    QCOMPARE(store.get(description.id, 3).value, std::optional(description));

    QVERIFY(removeSqliteVersions(path));
    // get and shownVersion keep failed apart from value, so a caller can tell a broken read from a
    // version that does not exist.
    QVERIFY(store.get(description.id, 3).failed);
    QVERIFY(store.shownVersion(description.id, {}).failed);
    // The same call that succeeded above now has to fail, because not even its first row can be
    // read.
    QCOMPARE(store.versionsBefore(description.id, 4, 2), std::nullopt);
}

QTEST_GUILESS_MAIN(ServerStoreTest)
#include "tst_serverstore.moc"
