// SPDX-License-Identifier: MIT
#include "server/descriptionstore.h"
#include "server/imagestore.h"
#include "serverfixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <thread>
#include <vector>

// Checks the image store and the description database against real files, with a fresh temporary
// folder for each test so that nothing carries over. A store is opened first and then used through
// save() and load(), or put() and get(), whose optional results tell a missing entry from an empty
// one. Besides plain round trips the tests cover unusable folders, names and values that could be
// misread as paths or SQL, and several threads writing at once.
class ServerStoreTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameImageSameFile();
    void loadRefusesNamesItDidNotMake();
    void saveFailsInAFolderThatCannotBeWritten();
    void descriptionsAreReplacedAndSurviveReopening();
    void valuesReachSqlAsData();
    void concurrentWritersLoseNothing();
    void unopenableDatabaseSaysWhy();
};

void ServerStoreTest::sameImageSameFile()
{
    QTemporaryDir dir;
    ImageStore store(dir.filePath(QStringLiteral("images")));
    QVERIFY(store.open());
    const QByteArray png = encodeImage(samplePicture(20, 10), "PNG");
    const std::optional<QString> first = store.save(png, ImageFormat::Png);
    const std::optional<QString> second = store.save(png, ImageFormat::Png);
    QVERIFY(first);
    QCOMPARE(second, first);
    // The name comes from the content, so the second save lands on the first one's file, and no
    // further file may be left beside it.
    QCOMPARE(QDir(dir.filePath(QStringLiteral("images"))).entryList(QDir::Files),
             QStringList{*first});
    QCOMPARE(store.load(*first), std::optional<QByteArray>(png));
    // The bytes are a good PNG, but the caller's format decides: without a valid one nothing is
    // saved.
    QVERIFY(!store.save(png, ImageFormat::Invalid));
}

void ServerStoreTest::loadRefusesNamesItDidNotMake()
{
    QTemporaryDir dir;
    // The file really exists where "../secret.png" leads from the image folder, so the refusal
    // below cannot be put down to a missing file.
    QFile secret(dir.filePath(QStringLiteral("secret.png")));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    ImageStore store(dir.filePath(QStringLiteral("images")));
    QVERIFY(store.open());
    QVERIFY(!store.load(QStringLiteral("../secret.png")));
    // A well-formed name that was never saved gives an empty result as well.
    QVERIFY(!store.load(QString(64, u'0') + QStringLiteral(".png")));
    QVERIFY(!store.load(QString()));
}

void ServerStoreTest::saveFailsInAFolderThatCannotBeWritten()
{
    QTemporaryDir dir;
    // A plain file takes the folder's name. Unlike removed write permission, this stops even a
    // test run as root.
    QFile blocker(dir.filePath(QStringLiteral("images")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ImageStore store(dir.filePath(QStringLiteral("images")));
    QVERIFY(!store.open());
    // Saving after a failed open() has to report failure too, not just the opening.
    QVERIFY(!store.save(encodeImage(samplePicture(4, 4), "PNG"), ImageFormat::Png));
}

void ServerStoreTest::descriptionsAreReplacedAndSurviveReopening()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("descriptions.sqlite"));
    const Description first{"00112233445566778899aabbccddeeff", "A{splitter}B", "L1;L2", "x.avi",
                            "S1;;S3;"};
    Description second = first;
    second.fn = QStringLiteral("y.avi");
    // Its four texts are empty, which must still read back as a stored description, untouched by
    // the replacement of the first one.
    const Description other{"ffeeddccbbaa99887766554433221100", "", "", "", ""};
    QString error;
    {
        // The block destroys the first store before the file is opened again, so the later reads
        // can come only from what reached the disk.
        DescriptionStore store;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        QVERIFY(!store.get(first.id));
        QVERIFY(store.put(first));
        QCOMPARE(store.get(first.id), std::optional<Description>(first));
        // The id is the same and only fn differs, so this put() must replace the row and not fail
        // or add another.
        QVERIFY(store.put(second));
        QVERIFY(store.put(other));
        QCOMPARE(store.get(first.id), std::optional<Description>(second));
    }
    DescriptionStore reopened;
    QVERIFY2(reopened.open(path, &error), qPrintable(error));
    QCOMPARE(reopened.get(first.id), std::optional<Description>(second));
    QCOMPARE(reopened.get(other.id), std::optional<Description>(other));
}

void ServerStoreTest::valuesReachSqlAsData()
{
    QTemporaryDir dir;
    DescriptionStore store;
    QString error;
    QVERIFY(store.open(dir.filePath(QStringLiteral("d.sqlite")), &error));
    const QString hostile = QStringLiteral("'); DROP TABLE descriptions; --");
    // The length of 3 keeps the NUL inside "a\0b"; without it the text would end after the a. The
    // other fields hold SQL syntax, letters beyond ASCII, a quote and wildcards.
    const Description description{"00112233445566778899aabbccddeeff", hostile,
                                  QString::fromUtf8("\xc5\xbc\xc3\xb3\xc5\x82w"),
                                  QString::fromUtf8("a\0b", 3), "\"%_*"};
    QVERIFY(store.put(description));
    QCOMPARE(store.get(description.id), std::optional<Description>(description));
    // Pasted into the query text, this id would make the condition true and return the row stored
    // above.
    QVERIFY(!store.get(QStringLiteral("' OR '1'='1")));
}

void ServerStoreTest::concurrentWritersLoseNothing()
{
    QTemporaryDir dir;
    DescriptionStore store;
    ImageStore images(dir.filePath(QStringLiteral("images")));
    QString error;
    QVERIFY(store.open(dir.filePath(QStringLiteral("d.sqlite")), &error));
    QVERIFY(images.open());
    const QByteArray png = encodeImage(samplePicture(16, 16), "PNG");
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Thread 3 at step 7 writes number 307, padded with zeros to 32 digits. Steps stay
                // below 100, so no two threads share an id.
                const QString id = QStringLiteral("%1").arg(t * 100 + i, 32, 10, QLatin1Char('0'));
                // Results are not checked inside the threads; a lost write shows up in the reading
                // loop after they have ended.
                store.put({id, QString::number(i), {}, {}, {}});
                // All 200 saves go to one and the same file, so the threads also compete for a
                // single name.
                images.save(png, ImageFormat::Png);
            }
        });
    }
    for (std::thread &writer : writers)
        writer.join();
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < 25; ++i) {
            const QString id = QStringLiteral("%1").arg(t * 100 + i, 32, 10, QLatin1Char('0'));
            // A missing id yields an empty mi, which equals no number, so a lost row fails the
            // comparison.
            QCOMPARE(store.get(id).value_or(Description{}).mi, QString::number(i));
        }
    }
    QCOMPARE(images.load(imageName(png, ImageFormat::Png)), std::optional<QByteArray>(png));
}

void ServerStoreTest::unopenableDatabaseSaysWhy()
{
    QTemporaryDir dir;
    DescriptionStore store;
    QString error;
    // SQLite creates a missing database file but not the folders above it, so opening fails here.
    QVERIFY(!store.open(dir.filePath(QStringLiteral("missing/folder/d.sqlite")), &error));
    QVERIFY(!error.isEmpty());
}

QTEST_GUILESS_MAIN(ServerStoreTest)
#include "tst_serverstore.moc"
