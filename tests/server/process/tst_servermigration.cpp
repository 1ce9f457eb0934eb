// SPDX-License-Identifier: MIT
// opisgen-server --migrate-to: a SQLite data folder moved into PostgreSQL, then served from it.
#include "loopbackport.h"
#include "postgresserver.h"
#include "server/descriptions/postgresdescriptionstore.h"
#include "server/descriptions/sqlitedescriptionstore.h"
#include "serverprocess.h"
#include "storeaccess.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <httplib.h>

namespace {

// Fills SQLite stores through the store class, runs the server binary with --migrate-to as a
// separate process, and compares the PostgreSQL store with its source. The tests share one
// database server, started in initTestCase, but those that move data or fail over keys use a
// database of their own on it, so their totals do not mix. Ids are plain numbers padded to 32
// digits, so loops can name every stored page. The refusal rows check that a wrong call ends with
// the right exit code and message.
QString idOf(int n)
{
    return QStringLiteral("%1").arg(n, 32, 10, QLatin1Char('0'));
}

// What a finished server process leaves behind: its exit code and everything it logged.
struct Run
{
    int exitCode = -1;
    QByteArray log;
};

// For calls that end by themselves, such as a move or a refusal. It blocks for up to five minutes;
// an instance that keeps serving is run through ServerProcess directly.
Run runServer(const QStringList &arguments)
{
    ServerProcess server(QStringLiteral(OPISGEN_SERVER_BINARY), arguments);
    server.process().waitForFinished(300000);
    return {server.process().exitCode(), server.log()};
}

} // namespace

class ServerMigrationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void everyVersionMovesOnceAndIsServed();
    void sendersHashedUnderAnotherKeyAreNotMixed();
    void refusals_data();
    void refusals();

private:
    PostgresServer m_database;
};

void ServerMigrationTest::initTestCase()
{
    // Without PostgreSQL on the machine no test here can run, so all are skipped with the reason.
    if (const QString reason = PostgresServer::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    QString error;
    QVERIFY2(m_database.start(&error), qPrintable(error));
    QVERIFY2(m_database.createDatabase(QStringLiteral("moved"), &error), qPrintable(error));
}

void ServerMigrationTest::everyVersionMovesOnceAndIsServed()
{
    QTemporaryDir dataDir;
    // Texts that a careless copy would damage: a quote that ends an SQL string, letters of two
    // bytes each, a zero byte inside a file name, and empty places in a list. The length 7 is
    // given because the name would otherwise end at its zero byte, after "a".
    const Description first{idOf(1), "'); DROP TABLE descriptions; --",
                            QString::fromUtf8("\xc5\xbc\xc3\xb3\xc5\x82w"),
                            QString::fromUtf8("a\0b.mkv", 7), "S1;;S3;"};
    Description second = first;
    second.fn = QStringLiteral("second.mkv");
    Description third = first;
    third.fn = QStringLiteral("third.mkv");
    // More ids than one page of the move reads at a time.
    constexpr int others = 620;
    {
        // The block closes this store before the file is opened again below and read by the server
        // process.
        SqliteDescriptionStore store;
        QString error;
        QVERIFY2(store.open(QDir(dataDir.path()).filePath("descriptions.sqlite"), &error),
                 qPrintable(error));
        // Versions of two senders and one from before senders were recorded.
        QVERIFY(addVersion(store, first));
        QVERIFY(addVersion(store, second, store.senderOf(QStringLiteral("10.0.0.1"))));
        QVERIFY(addVersion(store, third, store.senderOf(QStringLiteral("10.0.0.2"))));
        // Ids 2 to 621 get one version each. With the three versions of id 1 that makes 621
        // descriptions and 623 versions, the numbers expected in the log.
        for (int n = 2; n < 2 + others; ++n)
            QVERIFY(
                addVersion(store, {idOf(n), QString::number(n), {}, QStringLiteral("f.mkv"), {}}));
    }
    // Opened before the move, to read the originals that the target is compared with.
    SqliteDescriptionStore source;
    QString error;
    QVERIFY(source.open(QDir(dataDir.path()).filePath("descriptions.sqlite"), &error));

    const QString url = m_database.url(QStringLiteral("moved"));
    const QStringList migrate{"--data-dir", dataDir.path(), "--migrate-to", url};
    // Run twice: the second run, as after an interruption, must add nothing.
    for (int run = 0; run < 2; ++run) {
        const Run moved = runServer(migrate);
        QVERIFY2(moved.exitCode == 0, moved.log.constData());
        // Both runs must report the same full counts. That the second stored nothing twice is seen
        // below, where version lists and totals equal those of the source.
        QVERIFY2(moved.log.contains(QStringLiteral("copied %1 descriptions with %2 versions")
                                        .arg(others + 1)
                                        .arg(others + 3)
                                        .toLatin1()),
                 moved.log.constData());
    }

    PostgresDescriptionStore target(url);
    QVERIFY2(target.open(std::chrono::seconds(60), &error), qPrintable(error));
    // Compares every id, first its list of versions and then the content of each version, so a
    // difference is found in the page where it lies.
    for (int n = 1; n < 2 + others; ++n) {
        const QList<DescriptionVersion> versions = source.versions(idOf(n)).value();
        QCOMPARE(target.versions(idOf(n)).value(), versions);
        for (const DescriptionVersion &version : versions)
            QCOMPARE(target.get(idOf(n), version.number).value,
                     source.get(idOf(n), version.number).value);
    }
    // The senders stay who they were: the database hashes them with the file's key.
    for (const QString &client : {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")})
        QCOMPARE(target.senderOf(client), source.senderOf(client));
    // The sender of version 3 is still shown that version, which works only if the address hashes
    // to the same value as before the move.
    QCOMPARE(target.shownVersion(idOf(1), target.senderOf(QStringLiteral("10.0.0.2"))).value,
             std::optional<int>(3));
    // This address never submitted anything, so it is shown version 1, the one without a sender.
    QCOMPARE(target.shownVersion(idOf(1), target.senderOf(QStringLiteral("10.0.0.3"))).value,
             std::optional<int>(1));
    // The totals move with the versions, exact, and go on from there.
    const auto totals = [](DescriptionStore &store) {
        // If the usage cannot be read, all four numbers become -1, which no real total can equal,
        // so the comparison fails visibly.
        const StoreUsage usage = store.usage().value_or(StoreUsage{-1, -1, -1, -1});
        return QList<qint64>{usage.pages, usage.pageBytes, usage.versions, usage.versionBytes};
    };
    const QList<qint64> moved = totals(source);
    // Checks the source's own count against the known 623, so that two equal but wrong totals
    // would not pass.
    QCOMPARE(moved[2], others + 3);
    QCOMPARE(totals(target), moved);
    // New submissions go on from the moved numbers.
    QCOMPARE(addVersion(target, first), std::optional<int>(4));
    // Bytes are counted in UTF-8, not in characters: the four texts take 31, 7, 7 and 7 bytes, 52
    // in all, although the second has only four letters.
    const qint64 firstBytes = first.mi.toUtf8().size() + first.th.toUtf8().size() +
                              first.fn.toUtf8().size() + first.sc.toUtf8().size();
    // The third version differs only in its file name, 9 bytes in place of 7, so it takes 54.
    const qint64 thirdBytes = firstBytes - first.fn.toUtf8().size() + third.fn.toUtf8().size();
    // The number of pages stays, since id 1 existed. The page bytes count the newest version
    // alone, so they change by 52 - 54 = -2, while the version count grows by 1 and the version
    // bytes by the full 52.
    QCOMPARE(totals(target), (QList<qint64>{moved[0], moved[1] - thirdBytes + firstBytes,
                                            moved[2] + 1, moved[3] + firstBytes}));

    // An instance on the database serves the moved pages.
    const int port = freeLoopbackPort();
    ServerProcess server(
        QStringLiteral(OPISGEN_SERVER_BINARY),
        {"--port", QString::number(port), "--data-dir", dataDir.path(), "--database", url});
    QCOMPARE(server.waitUntilListening(120000), port);
    httplib::Client client("127.0.0.1", port);
    // Asks for version 2 by number, so the moved history must be served and not just the newest
    // version.
    const auto page = client.Get(("/generator/?id=" + idOf(1) + "&v=2").toStdString());
    QVERIFY(page);
    QCOMPARE(page->status, 200);
    QVERIFY(page->body.find("second.mkv") != std::string::npos);
    // A scrape right after a submission counts its bytes.
    const auto submitted =
        client.Post("/generator/prepare.php", "mi=12345&th=&fn=&sc=&id=" + idOf(9000).toStdString(),
                    "application/x-www-form-urlencoded");
    QVERIFY(submitted);
    QCOMPARE(submitted->status, 200);
    const auto metrics = client.Get("/metrics");
    QVERIFY(metrics);
    // The line break at the end makes the number match whole; without it 123 would also be found
    // at the start of 1234.
    const std::string stored =
        "opisgen_stored_bytes{store=\"descriptions\"} " + std::to_string(totals(target)[3]) + "\n";
    QVERIFY2(metrics->body.find(stored) != std::string::npos, metrics->body.c_str());
    // Since the move, 52 bytes came with the fourth version and 5 with the text 12345, whose other
    // fields are empty.
    QCOMPARE(totals(target)[3], moved[3] + firstBytes + 5);
}

// Gives both sides a recorded sender before the move, so each store has already hashed with its
// own key. The same address then has two different hashes, and the move must stop with exit code 1
// and leave the target without the page from the file.
void ServerMigrationTest::sendersHashedUnderAnotherKeyAreNotMixed()
{
    QTemporaryDir dataDir;
    {
        SqliteDescriptionStore store;
        QString error;
        QVERIFY2(store.open(QDir(dataDir.path()).filePath("descriptions.sqlite"), &error),
                 qPrintable(error));
        QVERIFY(addVersion(store, {idOf(1), "m", {}, "f.mkv", {}}, store.senderOf("10.0.0.1")));
    }
    QString error;
    QVERIFY2(m_database.createDatabase(QStringLiteral("keyed"), &error), qPrintable(error));
    const QString url = m_database.url(QStringLiteral("keyed"));
    {
        // Storing a version with a sender is what ties this database to its own key; the block
        // closes the store before the server process connects.
        PostgresDescriptionStore store(url);
        QVERIFY2(store.open(std::chrono::seconds(60), &error), qPrintable(error));
        QVERIFY(addVersion(store, {idOf(2), "m", {}, "g.mkv", {}}, store.senderOf("10.0.0.1")));
    }
    const Run run = runServer({"--data-dir", dataDir.path(), "--migrate-to", url});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.log.contains("hashed under a key of its own"), run.log.constData());
    PostgresDescriptionStore target(url);
    QVERIFY2(target.open(std::chrono::seconds(60), &error), qPrintable(error));
    // Id 1 exists only in the SQLite file, so an empty list shows that the refusal came before
    // anything was copied.
    QVERIFY(target.versions(idOf(1)).value().isEmpty());
}

void ServerMigrationTest::refusals_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message");
    // The port was free a moment ago, so nothing is expected to answer there and the address
    // stands for a database that is down.
    const QString nowhere =
        QStringLiteral("postgresql://opisgen@127.0.0.1:%1/x").arg(freeLoopbackPort());
    // In these rows exit code 2 goes with arguments that are wrong in themselves, and 1 with a
    // valid call that cannot be carried out. This row uses a working database, so only the missing
    // file can be the cause.
    QTest::newRow("no SQLite file")
        << QStringList{"--migrate-to", m_database.url("moved")} << 1 << QByteArray("there is no");
    QTest::newRow("not a PostgreSQL URL")
        << QStringList{"--migrate-to", "mysql://db/x"} << 2 << QByteArray("PostgreSQL URL");
    QTest::newRow("both directions") << QStringList{"--migrate-to", nowhere, "--database", nowhere}
                                     << 2 << QByteArray("leave out --database");
    // A wait of 0 makes the server give up at once, so the row does not hold up the test.
    QTest::newRow("database down, no wait")
        << QStringList{"--database", nowhere, "--database-wait", "0", "--port", "0"} << 1
        << QByteArray("the database did not answer within 0 s");
    QTest::newRow("wait not a number")
        << QStringList{"--database", nowhere, "--database-wait", "soon"} << 2
        << QByteArray("--database-wait must be");
}

void ServerMigrationTest::refusals()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, message);
    // A new empty folder for each row, so none finds a file left by another.
    QTemporaryDir emptyDataDir;
    const Run run = runServer(QStringList{"--data-dir", emptyDataDir.path()} + arguments);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.log.contains(message), run.log.constData());
    // A refused call must not leave a new, empty database file behind, which a later move would
    // take for real data.
    QVERIFY(!QFile::exists(QDir(emptyDataDir.path()).filePath("descriptions.sqlite")));
}

QTEST_GUILESS_MAIN(ServerMigrationTest)
#include "tst_servermigration.moc"
