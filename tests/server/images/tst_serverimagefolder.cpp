// SPDX-License-Identifier: MIT
#include "server/images/imagestore.h"
#include "serverfixture.h"
#include "storeaccess.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

// The image folder as several instances share it: each instance has its own ImageStore over
// the same folder, and nothing else ties them together.
class ServerImageFolderTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writersOfTheSameImageAllSucceedWithOneIntactFile();
    void openClearsOnlyStaleHalfWrittenFiles();
    void halfWrittenFilesGoWithTheirInstance();
};

void ServerImageFolderTest::writersOfTheSameImageAllSucceedWithOneIntactFile()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("images"));
    ImageStore first(folder);
    ImageStore second(folder);
    QVERIFY(first.open());
    QVERIFY(second.open());
    // Large enough that a write takes several system calls, so a torn file would be visible.
    const QByteArray png = encodeImage(samplePicture(900, 700), "PNG");
    const QString name = imageName(png, ImageFormat::Png);

    constexpr int writers = 8;
    std::barrier start(writers + 1);
    std::atomic<int> succeeded = 0;
    std::atomic<int> tornReads = 0;
    std::atomic<bool> writing = true;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            const ImageStore &store = w % 2 ? first : second;
            start.arrive_and_wait();
            for (int round = 0; round < 5; ++round) {
                // Each round starts from nothing, as when a file is removed between uploads.
                if (store.save(png, ImageFormat::Png) == name)
                    ++succeeded;
                QFile::remove(QDir(folder).filePath(name));
            }
        });
    }
    std::thread reader([&] {
        start.arrive_and_wait();
        while (writing) {
            const std::optional<QByteArray> read = readStoredImage(first, name);
            if (read && *read != png)
                ++tornReads;
        }
    });
    for (std::thread &thread : threads)
        thread.join();
    writing = false;
    reader.join();

    QCOMPARE(succeeded.load(), writers * 5);
    QCOMPARE(tornReads.load(), 0);
    QCOMPARE(second.save(png, ImageFormat::Png), std::optional<QString>(name));
    QCOMPARE(first.save(png, ImageFormat::Png), std::optional<QString>(name));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{name});
    QCOMPARE(readStoredImage(first, name), std::optional<QByteArray>(png));
    // Readable by the other users of a shared folder (a front serving it, another account).
    QVERIFY(QFileInfo(QDir(folder).filePath(name)).permissions() & QFileDevice::ReadOther);
}

void ServerImageFolderTest::openClearsOnlyStaleHalfWrittenFiles()
{
    QTemporaryDir dir;
    const QDir folder(dir.path());
    const QString stale = QStringLiteral(".tmp-%1.png.old").arg(QString(64, u'a'));
    const QString fresh = QStringLiteral(".tmp-%1.png.new").arg(QString(64, u'b'));
    const QString other = QStringLiteral("notes.txt");
    for (const QString &name : {stale, fresh, other}) {
        QFile file(folder.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("partial");
    }
    QFile staleFile(folder.filePath(stale));
    QVERIFY(staleFile.open(QIODevice::ReadWrite));
    QVERIFY(staleFile.setFileTime(QDateTime::currentDateTimeUtc().addDays(-1),
                                  QFileDevice::FileModificationTime));
    staleFile.close();

    QVERIFY(ImageStore(dir.path()).open());
    QStringList expected{fresh, other};
    expected.sort();
    QStringList left = folder.entryList(QDir::Files | QDir::Hidden);
    left.sort();
    QCOMPARE(left, expected);
}

// A crashed instance's half-written files go as soon as another instance looks, whatever their
// age; a live instance's stay, and so do its own.
void ServerImageFolderTest::halfWrittenFilesGoWithTheirInstance()
{
    QTemporaryDir dir;
    const QDir folder(dir.path());
    const auto live = std::make_unique<ImageStore>(dir.path());
    QVERIFY(live->open());
    const std::unique_ptr<IncomingImage> liveWrite = live->receive();
    QVERIFY(liveWrite && liveWrite->append("partial"));
    // A crash leaves the lock file (no longer locked) and the half-written file behind.
    const QString crashedLock = folder.filePath(QStringLiteral(".instances/crashed"));
    const QString crashedTemp = folder.filePath(QStringLiteral(".tmp-crashed-1a2b"));
    const QString unknownTemp = folder.filePath(QStringLiteral(".tmp-vanished-3c4d"));
    for (const QString &path : {crashedLock, crashedTemp, unknownTemp}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    ImageStore other(dir.path());
    QVERIFY(other.open());
    QVERIFY(!QFile::exists(crashedTemp));
    QVERIFY(!QFile::exists(crashedLock));
    QVERIFY(!QFile::exists(unknownTemp));
    QCOMPARE(folder.entryList({QStringLiteral(".tmp-*")}, QDir::Files | QDir::Hidden).size(), 1);
    const std::unique_ptr<IncomingImage> otherWrite = other.receive();
    QVERIFY(otherWrite && otherWrite->append("partial"));

    // Two live instances leave each other's writes alone.
    other.removeLeftovers();
    live->removeLeftovers();
    QCOMPARE(folder.entryList({QStringLiteral(".tmp-*")}, QDir::Files | QDir::Hidden).size(), 2);
}

QTEST_GUILESS_MAIN(ServerImageFolderTest)
#include "tst_serverimagefolder.moc"
