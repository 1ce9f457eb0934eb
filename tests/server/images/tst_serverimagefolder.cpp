// SPDX-License-Identifier: MIT
#include "server/images/imagestore.h"
#include "serverfixture.h"
#include "storeaccess.h"
#include "syscallfaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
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
    void openFailsWithoutItsLock();
    void uploadOfAnImageAPruneTakesMeanwhileIsInPlace();
    void failedFolderSyncRefusesThePlacing();
    void unreadableUploadIsNotTakenForABadImage();
    void imageWhoseTimeCannotBeReadStaysServed();
};

namespace {

// Warnings an image folder told, in order.
struct Warnings
{
    QStringList told;
    ImageStore::WarningSink sink()
    {
        return [this](const QString &message) {
            told.append(message);
        };
    }
};

// An image written into a private file of the folder, not yet in place.
std::unique_ptr<IncomingImage> incoming(const ImageStore &store, const QByteArray &bytes)
{
    std::unique_ptr<IncomingImage> image = store.receive();
    if (image && !image->append(bytes))
        image.reset();
    return image;
}

} // namespace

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
                if (storeImage(store, png) == name)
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
    QCOMPARE(storeImage(second, png), std::optional<QString>(name));
    QCOMPARE(storeImage(first, png), std::optional<QString>(name));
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

// Without its lock, other instances would take this one's uploads for a gone one's leftovers: an
// instance that cannot take one does not open. Here no descriptor is left for the lock file.
void ServerImageFolderTest::openFailsWithoutItsLock()
{
    QTemporaryDir dir;
    ImageStore store(dir.path());
    rlimit before{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &before) == 0);
    const int lowestFree = ::dup(0);
    QVERIFY(lowestFree >= 0);
    ::close(lowestFree);
    rlimit none = before;
    none.rlim_cur = rlim_t(lowestFree);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &none) == 0);
    const bool opened = store.open();
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &before) == 0);
    QVERIFY(!opened);

    QVERIFY(store.open());
    QCOMPARE(QDir(dir.filePath(QStringLiteral(".instances"))).entryList(QDir::Files).size(), 1);
}

// The same bytes are stored already, but a prune removes them between the look and the mark:
// the upload puts its own copy in place instead of answering with a link to nothing.
void ServerImageFolderTest::uploadOfAnImageAPruneTakesMeanwhileIsInPlace()
{
    QTemporaryDir dir;
    ImageStore store(dir.path());
    QVERIFY(store.open());
    const QByteArray png = encodeImage(samplePicture(30, 20), "PNG");
    const std::optional<QString> name = storeImage(store, png);
    QVERIFY(name);
    const std::unique_ptr<IncomingImage> again = incoming(store, png);
    QVERIFY(again);
    const QString path = dir.filePath(*name);

    std::optional<QString> placed;
    {
        const ArmedFault prune(
            FaultyCall::Utimensat,
            [&](const QByteArray &touched) { return touched == QFile::encodeName(path); }, 0,
            [&] { QFile::remove(path); });
        placed = store.place(*again, *name);
        QVERIFY(prune.hits() > 0);
    }
    QCOMPARE(placed, name);
    QCOMPARE(readStoredImage(store, *name), std::optional<QByteArray>(png));
}

// A rename whose folder cannot be synced may not outlive a crash: the upload is not told it is
// stored, and the operator is told why.
void ServerImageFolderTest::failedFolderSyncRefusesThePlacing()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("images"));
    Warnings warnings;
    ImageStore store(folder, warnings.sink());
    QVERIFY(store.open());
    const QByteArray png = encodeImage(samplePicture(12, 12), "PNG");
    const std::unique_ptr<IncomingImage> image = incoming(store, png);
    QVERIFY(image);
    QString name;
    QCOMPARE(image->check(&name), std::optional(ImageFormat::Png));
    {
        // The folder itself, not the file in it.
        const ArmedFault failingDisk(
            FaultyCall::Fsync,
            [&](const QByteArray &synced) { return synced == QFile::encodeName(folder); }, EIO);
        errno = 0;
        QVERIFY(!store.place(*image, name));
        QCOMPARE(errno, EIO);
    }
    QCOMPARE(warnings.told.size(), 1);
    QVERIFY2(warnings.told.constFirst().contains(QStringLiteral("cannot be synced")),
             qPrintable(warnings.told.constFirst()));
    // Once the disk syncs again, the same bytes are stored.
    QCOMPARE(storeImage(store, png), std::optional(name));
}

// A file that cannot be mapped says nothing of the image in it: the check gives no verdict,
// rather than "not an image", and the operator is told.
void ServerImageFolderTest::unreadableUploadIsNotTakenForABadImage()
{
    QTemporaryDir dir;
    Warnings warnings;
    ImageStore store(dir.path(), warnings.sink());
    QVERIFY(store.open());
    const std::unique_ptr<IncomingImage> image =
        incoming(store, encodeImage(samplePicture(12, 12), "PNG"));
    QVERIFY(image);
    QString name;
    {
        const ArmedFault noMemory(
            FaultyCall::Mmap, [](const QByteArray &mapped) { return mapped.contains("/.tmp-"); },
            ENOMEM);
        QCOMPARE(image->check(&name), std::nullopt);
    }
    QCOMPARE(warnings.told.size(), 1);
    QCOMPARE(image->check(&name), std::optional(ImageFormat::Png));
}

// A prune that cannot read the time of an image it set aside puts it back, instead of leaving
// it unserved until the next prune.
void ServerImageFolderTest::imageWhoseTimeCannotBeReadStaysServed()
{
    QTemporaryDir dir;
    Warnings warnings;
    ImageStore store(dir.path(), warnings.sink());
    QVERIFY(store.open());
    const QByteArray png = encodeImage(samplePicture(14, 10), "PNG");
    const std::optional<QString> name = storeImage(store, png);
    QVERIFY(name);
    const qint64 future = QDateTime::currentSecsSinceEpoch() + 3600;
    {
        const ArmedFault failingDisk(
            FaultyCall::Stat, [](const QByteArray &path) { return path.contains("/.prune-"); },
            EIO);
        QVERIFY(!store.removeUnlessKept(*name, future));
    }
    QCOMPARE(readStoredImage(store, *name), std::optional<QByteArray>(png));
    QCOMPARE(warnings.told.size(), 1);
    // Its time read, the same call removes it.
    QVERIFY(store.removeUnlessKept(*name, future));
    QVERIFY(!readStoredImage(store, *name));
}

QTEST_GUILESS_MAIN(ServerImageFolderTest)
#include "tst_serverimagefolder.moc"
