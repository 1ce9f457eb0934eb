// SPDX-License-Identifier: MIT
#include "server/images/imagestore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// An open's attempts at a lock file of its own: another instance can remove a new one as a gone
// one's in the instant before it is locked, but hardly several times over.
constexpr int lockAttempts = 4;

void warnOnStandardError(const QString &message)
{
    std::fprintf(stderr, "opisgen-server: %s\n", qPrintable(message));
    std::fflush(stderr);
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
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

IncomingImage::IncomingImage(QByteArray path, int descriptor, WarningSink warn)
    : m_path(std::move(path)), m_descriptor(descriptor), m_warn(std::move(warn))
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

std::optional<ImageFormat> IncomingImage::check(QString *name) const
{
    if (m_size == 0)
        return ImageFormat::Invalid;
    // Read through a mapping: the checks and the hash see the file's pages, which the kernel can
    // drop again, instead of a copy of the whole image on the heap.
    void *mapped = ::mmap(nullptr, size_t(m_size), PROT_READ, MAP_PRIVATE, m_descriptor, 0);
    if (mapped == MAP_FAILED) {
        m_warn(QStringLiteral("warning: an upload of %1 bytes cannot be read back (%2); it is "
                              "refused with 503")
                   .arg(m_size)
                   .arg(errorText(errno)));
        return std::nullopt;
    }
    const QByteArray bytes = QByteArray::fromRawData(static_cast<const char *>(mapped), m_size);
    const ImageFormat format = checkImage(bytes);
    if (format != ImageFormat::Invalid)
        *name = imageName(bytes, format);
    ::munmap(mapped, size_t(m_size));
    return format;
}

ImageStore::ImageStore(const QString &folder, WarningSink warn)
    : m_folder(folder), m_instance(randomPart()),
      m_warn(warn ? std::move(warn) : warnOnStandardError)
{}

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

bool ImageStore::open()
{
    if (!QDir().mkpath(m_folder) || !QDir().mkpath(QDir(m_folder).filePath(instanceFolder)))
        return false;
    for (int attempt = 0; m_lock < 0 && attempt < lockAttempts; ++attempt) {
        if (attempt > 0)
            m_instance = randomPart();
        m_lock = lockInstanceFile(QFile::encodeName(instancePath(m_folder, m_instance)));
    }
    if (m_lock < 0)
        return false;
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
    return std::make_unique<IncomingImage>(path, readable, m_warn);
}

std::optional<QString> ImageStore::place(IncomingImage &image, const QString &name) const
{
    // The name is the content hash: a stored file already holds these very bytes. It counts as
    // new again, so that a prune within its grace period keeps it for the page to come; when a
    // prune took it meanwhile, this copy takes its place.
    if (keepOne(name))
        return name;
    // Synced, then renamed into place: rename is atomic in one folder, so a reader on any
    // instance sees no file or the whole file, and two writers of the same image each rename an
    // intact copy over the other.
    const QByteArray path = pathIn(m_folder, name);
    if (::fsync(image.m_descriptor) != 0 ||
        ::rename(image.m_path.constData(), path.constData()) != 0)
        return std::nullopt;
    image.m_path.clear();
    // In place but perhaps not after a crash: the writer is not told it is stored. The file
    // stays, as another upload of the same bytes may already link it.
    if (!syncFolder())
        return std::nullopt;
    return name;
}

bool ImageStore::syncFolder() const
{
    const int fd =
        ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (!synced) {
        m_warn(QStringLiteral("warning: the image folder %1 cannot be synced (%2); the upload "
                              "is refused")
                   .arg(m_folder, errorText(error)));
        errno = error;
    }
    return synced;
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
    for (const QString &name : names)
        keepOne(name);
}

bool ImageStore::keepOne(const QString &name) const
{
    if (!isValidImageName(name))
        return false;
    const QByteArray path = pathIn(m_folder, name);
    if (touch(path))
        return true;
    // Renamed by a prune that has not removed it yet: the rename back wins over its unlink of
    // the set-aside name, or fails because the image is already gone.
    return ::rename(pathIn(m_folder, setAsidePrefix + name).constData(), path.constData()) == 0 &&
           touch(path);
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
    const bool known = ::stat(setAside.constData(), &status) == 0;
    // Gone from there: a keep() put it back meanwhile.
    if (!known && errno == ENOENT)
        return false;
    if (!known)
        m_warn(QStringLiteral("warning: the time of image %1 cannot be read (%2); it is kept")
                   .arg(name, errorText(errno)));
    if (!known || status.st_mtim.tv_sec >= keptSince) {
        // A failed rename back leaves it set aside, where keep() and the next prune find it.
        if (::rename(setAside.constData(), path.constData()) != 0 && errno != ENOENT)
            m_warn(QStringLiteral("warning: image %1 cannot be put back (%2); the next prune "
                                  "puts it back")
                       .arg(name, errorText(errno)));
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
