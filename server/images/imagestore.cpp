// SPDX-License-Identifier: MIT
#include "server/images/imagestore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Half-written files are hidden under this prefix and never served: ".tmp-INSTANCE-RANDOM".
const QString tempPrefix = QStringLiteral(".tmp-");

// The folder of the files each running instance holds locked, one named after each instance.
const QString instanceFolder = QStringLiteral(".instances");

// An image that a prune is about to remove is first renamed to this prefix and its name: from
// then on keep() either finds it there and puts it back, or finds it gone.
const QString setAsidePrefix = QStringLiteral(".prune-");

// Half-written files of the older naming carry no instance: they are removed when older than any
// write can take, so that a live writer of another instance never loses one.
constexpr qint64 staleTempSeconds = 3600;

bool writeAll(int fd, const char *data, qsizetype left)
{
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

QString randomPart()
{
    return QString::number(QRandomGenerator::global()->generate64(), 36);
}

// The instance a half-written file belongs to, or nothing for the older naming.
std::optional<QString> instanceOfTemp(const QString &fileName)
{
    const QString rest = fileName.mid(tempPrefix.size());
    const qsizetype dash = rest.indexOf(u'-');
    if (dash <= 0 || rest.contains(u'.'))
        return std::nullopt;
    return rest.left(dash);
}

QFileInfoList hiddenFiles(const QString &folder, const QString &prefix)
{
    return QDir(folder).entryInfoList({prefix + u'*'},
                                      QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

QString instancePath(const QString &folder, const QString &instance)
{
    return QDir(folder).filePath(instanceFolder + u'/' + instance);
}

// Takes the lock of a new instance file, made under a name no one else holds; -1 when it cannot.
int lockInstanceFile(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat status
    {};
    // Another instance may have found it unlocked in the instant before the lock and removed it
    // as a gone one's: then it is no longer linked, and a new one is made.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &status) != 0 || status.st_nlink == 0) {
        ::close(fd);
        return -1;
    }
    return fd;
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

IncomingImage::IncomingImage(QByteArray path, int descriptor)
    : m_path(std::move(path)), m_descriptor(descriptor)
{}

IncomingImage::~IncomingImage()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    if (!m_path.isEmpty())
        ::unlink(m_path.constData());
}

bool IncomingImage::append(const QByteArray &bytes)
{
    if (!writeAll(m_descriptor, bytes.constData(), bytes.size()))
        return false;
    m_size += bytes.size();
    return true;
}

ImageFormat IncomingImage::check(QString *name) const
{
    if (m_size == 0)
        return ImageFormat::Invalid;
    // Read through a mapping: the checks and the hash see the file's pages, which the kernel can
    // drop again, instead of a copy of the whole image on the heap.
    void *mapped = ::mmap(nullptr, size_t(m_size), PROT_READ, MAP_PRIVATE, m_descriptor, 0);
    if (mapped == MAP_FAILED)
        return ImageFormat::Invalid;
    const QByteArray bytes = QByteArray::fromRawData(static_cast<const char *>(mapped), m_size);
    const ImageFormat format = checkImage(bytes);
    if (format != ImageFormat::Invalid)
        *name = imageName(bytes, format);
    ::munmap(mapped, size_t(m_size));
    return format;
}

ImageStore::ImageStore(const QString &folder) : m_folder(folder), m_instance(randomPart()) {}

ImageStore::~ImageStore()
{
    if (m_lock < 0)
        return;
    // Gone in order: nothing of this instance's is left to clear.
    ::unlink(QFile::encodeName(instancePath(m_folder, m_instance)).constData());
    ::close(m_lock);
}

QString ImageStore::tempName() const
{
    return tempPrefix + m_instance + u'-' + randomPart();
}

bool ImageStore::open() const
{
    if (!QDir().mkpath(m_folder) || !QDir().mkpath(QDir(m_folder).filePath(instanceFolder)))
        return false;
    if (m_lock < 0)
        m_lock = lockInstanceFile(QFile::encodeName(instancePath(m_folder, m_instance)));
    removeLeftovers();
    return true;
}

void ImageStore::removeLeftovers() const
{
    const QFileInfoList instances = QDir(QDir(m_folder).filePath(instanceFolder))
                                        .entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo &file : instances) {
        const QString instance = file.fileName();
        if (instance == m_instance)
            continue;
        const QByteArray path = QFile::encodeName(file.filePath());
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Held while its files go, so that no other instance clears the same ones meanwhile.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            for (const QFileInfo &temp : hiddenFiles(m_folder, tempPrefix + instance + u'-'))
                ::unlink(QFile::encodeName(temp.filePath()).constData());
            ::unlink(path.constData());
        }
        ::close(fd);
    }
    const QDateTime staleBefore = QDateTime::currentDateTimeUtc().addSecs(-staleTempSeconds);
    for (const QFileInfo &temp : hiddenFiles(m_folder, tempPrefix)) {
        const std::optional<QString> instance = instanceOfTemp(temp.fileName());
        // An instance makes its lock file before its first write, so a file whose instance has
        // none left is a gone instance's.
        const bool gone =
            instance ? *instance != m_instance && !QFile::exists(instancePath(m_folder, *instance))
                     : temp.lastModified() < staleBefore;
        if (gone)
            ::unlink(QFile::encodeName(temp.filePath()).constData());
    }
}

std::unique_ptr<IncomingImage> ImageStore::receive() const
{
    const QByteArray path = QFile::encodeName(QDir(m_folder).filePath(tempName()));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    // Reopened for reading too, so that the check can map what was written.
    const int readable = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    ::close(fd);
    if (readable < 0) {
        ::unlink(path.constData());
        return nullptr;
    }
    return std::make_unique<IncomingImage>(path, readable);
}

std::optional<QString> ImageStore::place(IncomingImage &image, const QString &name) const
{
    const QByteArray path = pathIn(m_folder, name);
    // The name is the content hash: an existing file already holds these very bytes. It counts
    // as new again, so that a prune within its grace period keeps it for the page to come.
    if (QFile::exists(QDir(m_folder).filePath(name))) {
        keep({name});
        return name;
    }
    if (::fsync(image.m_descriptor) != 0 ||
        ::rename(image.m_path.constData(), path.constData()) != 0)
        return std::nullopt;
    image.m_path.clear();
    syncFolder(m_folder);
    return name;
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
    const QByteArray tempPath = QFile::encodeName(folder.filePath(tempName()));
    const int fd = ::open(tempPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::nullopt;
    const bool written = writeAll(fd, bytes.constData(), bytes.size()) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written ||
        ::rename(tempPath.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(tempPath.constData());
        return std::nullopt;
    }
    syncFolder(m_folder);
    return name;
}

int ImageStore::openImage(const QString &name) const
{
    if (!isValidImageName(name)) {
        errno = ENOENT;
        return -1;
    }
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
