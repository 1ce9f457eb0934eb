// SPDX-License-Identifier: MIT
#include "server/images/imagestore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Half-written files of a writer that died are hidden under this prefix and never served.
const QString tempPrefix = QStringLiteral(".tmp-");

// An image that a prune is about to remove is first renamed to this prefix and its name: from
// then on keep() either finds it there and puts it back, or finds it gone.
const QString setAsidePrefix = QStringLiteral(".prune-");

// Older than any write can take, so removing it never pulls a file from under a live writer of
// another instance on the same shared folder.
constexpr qint64 staleTempSeconds = 3600;

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        left -= written;
    }
    return true;
}

// A name no other writer, on this machine or another one sharing the folder, can pick: the
// random part is wide and O_EXCL refuses a clash anyway.
QString tempNameFor(const QString &name)
{
    return tempPrefix + name + u'.' + QString::number(QRandomGenerator::global()->generate64(), 36);
}

void syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

QByteArray pathIn(const QString &folder, const QString &name)
{
    return QFile::encodeName(QDir(folder).filePath(name));
}

// Sets the file's time to now; false when there is no such file.
bool touch(const QByteArray &path)
{
    return ::utimensat(AT_FDCWD, path.constData(), nullptr, 0) == 0;
}

} // namespace

ImageStore::ImageStore(const QString &folder) : m_folder(folder) {}

bool ImageStore::open() const
{
    if (!QDir().mkpath(m_folder))
        return false;
    const QDateTime staleBefore = QDateTime::currentDateTimeUtc().addSecs(-staleTempSeconds);
    const QFileInfoList temps = QDir(m_folder).entryInfoList(
        {tempPrefix + u'*'}, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &temp : temps) {
        if (temp.lastModified() < staleBefore)
            QFile::remove(temp.filePath());
    }
    return true;
}

std::optional<QString> ImageStore::save(const QByteArray &bytes, ImageFormat format) const
{
    if (format == ImageFormat::Invalid)
        return std::nullopt;
    const QString name = imageName(bytes, format);
    const QDir folder(m_folder);
    const QString path = folder.filePath(name);
    // The name is the content hash: an existing file already holds these very bytes. It counts
    // as new again, so that a prune within its grace period keeps it for the page to come.
    if (QFile::exists(path)) {
        keep({name});
        return name;
    }
    // Written in full under a private name, synced, then renamed into place: rename is atomic
    // in one folder, so a reader on any instance sees no file or the whole file, and two writers
    // of the same image each rename an intact copy over the other.
    const QByteArray tempPath = QFile::encodeName(folder.filePath(tempNameFor(name)));
    const int fd = ::open(tempPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::nullopt;
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written ||
        ::rename(tempPath.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(tempPath.constData());
        return std::nullopt;
    }
    syncFolder(m_folder);
    return name;
}

std::optional<QByteArray> ImageStore::load(const QString &name) const
{
    if (!isValidImageName(name))
        return std::nullopt;
    QFile file(QDir(m_folder).filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

int ImageStore::openImage(const QString &name) const
{
    if (!isValidImageName(name))
        return -1;
    return ::open(QFile::encodeName(QDir(m_folder).filePath(name)).constData(),
                  O_RDONLY | O_CLOEXEC);
}

void ImageStore::keep(const QStringList &names) const
{
    for (const QString &name : names) {
        if (!isValidImageName(name))
            continue;
        const QByteArray path = pathIn(m_folder, name);
        if (touch(path))
            continue;
        // Renamed by a prune that has not removed it yet: the rename back wins over its unlink
        // of the set-aside name, or fails because the image is already gone.
        if (::rename(pathIn(m_folder, setAsidePrefix + name).constData(), path.constData()) == 0)
            touch(path);
    }
}

QList<StoredImage> ImageStore::list() const
{
    QList<StoredImage> images;
    const QFileInfoList files = QDir(m_folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo &file : files) {
        if (isValidImageName(file.fileName()))
            images.append({file.fileName(), file.size(), file.lastModified().toSecsSinceEpoch()});
    }
    return images;
}

bool ImageStore::removeUnlessKept(const QString &name, qint64 keptSince) const
{
    if (!isValidImageName(name))
        return false;
    const QByteArray path = pathIn(m_folder, name);
    const QByteArray setAside = pathIn(m_folder, setAsidePrefix + name);
    // Set aside first, then checked: a keep() before the rename shows in the time, one after it
    // puts the file back before the unlink or finds it gone.
    if (::rename(path.constData(), setAside.constData()) != 0)
        return false;
    struct stat status
    {};
    if (::stat(setAside.constData(), &status) != 0)
        return false;
    if (status.st_mtim.tv_sec >= keptSince) {
        ::rename(setAside.constData(), path.constData());
        return false;
    }
    return ::unlink(setAside.constData()) == 0;
}

void ImageStore::restoreSetAside() const
{
    const QFileInfoList setAside = QDir(m_folder).entryInfoList(
        {setAsidePrefix + u'*'}, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &file : setAside) {
        const QString name = file.fileName().mid(setAsidePrefix.size());
        if (!isValidImageName(name))
            continue;
        // Never over a copy uploaded since: link() refuses an existing name.
        const QByteArray path = pathIn(m_folder, name);
        if (::link(QFile::encodeName(file.filePath()).constData(), path.constData()) == 0 ||
            errno == EEXIST)
            ::unlink(QFile::encodeName(file.filePath()).constData());
    }
}
