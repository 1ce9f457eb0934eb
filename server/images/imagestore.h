// SPDX-License-Identifier: MIT
#pragma once

#include "server/images/imagecheck.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

// One stored image as the folder lists it: its name, bytes and when it was last written, uploaded
// again or linked by a submission (seconds since the epoch).
struct StoredImage
{
    QString name;
    qint64 bytes = 0;
    qint64 touched = 0;
};

// An image on its way in: a private file beside the images, written piece by piece, never served,
// and removed when it goes unless it was put in place.
class IncomingImage
{
public:
    using WarningSink = std::function<void(const QString &message)>;

    IncomingImage(QByteArray path, int descriptor, WarningSink warn);
    ~IncomingImage();
    IncomingImage(const IncomingImage &) = delete;
    IncomingImage &operator=(const IncomingImage &) = delete;

    bool append(const QByteArray &bytes);
    qint64 size() const { return m_size; }

    // The format of the bytes written, checked from the file, and with it their stored name;
    // nothing, told to the warning sink, when the file could not be read: the service's fault,
    // not the image's.
    std::optional<ImageFormat> check(QString *name) const;

private:
    friend class ImageStore;
    QByteArray m_path;
    int m_descriptor = -1;
    qint64 m_size = 0;
    WarningSink m_warn;
};

// The image folder: one file per distinct image, named by imageName and written atomically, so
// a reader or a restart never sees half a file. Several instances may share the folder (on one
// machine or over a shared file system): no state lives outside the files.
//
// Half-written files carry the name of the instance writing them, and each instance holds a lock
// on a file of its own in the folder's ".instances" for as long as it runs. A lock that can be
// taken belongs to an instance that is gone, and its half-written files are removed: at once on
// one machine, and on a shared file system once the server lets the dead machine's lock lapse
// (NFS: its lease, 90 s by default).
class ImageStore
{
public:
    using WarningSink = IncomingImage::WarningSink;

    // Without a sink, warnings go to standard error.
    explicit ImageStore(const QString &folder, WarningSink warn = {});
    ~ImageStore();
    ImageStore(const ImageStore &) = delete;
    ImageStore &operator=(const ImageStore &) = delete;

    // Creates the folder when missing, takes this instance's lock and clears what gone instances
    // left; false when the folder cannot be made or no lock can be taken: without one, other
    // instances would take this one's uploads for a gone instance's leftovers.
    bool open();

    // Removes the half-written files of instances that are gone, and of writers of an older
    // naming an hour after they stopped.
    void removeLeftovers() const;

    // A new private file to write an image into, or nothing when it cannot be made.
    std::unique_ptr<IncomingImage> receive() const;

    // Puts a written and checked image in place under its name (one already stored is kept
    // instead, and one a prune took meanwhile is replaced); nothing, with errno set, when it is
    // not in place and synced.
    std::optional<QString> place(IncomingImage &image, const QString &name) const;

    // A stored image opened for reading (the caller closes it), or -1 with errno set: ENOENT for
    // an unknown or invalid name, EMFILE when the process has no descriptor left.
    int openImage(const QString &name) const;

    // Marks the named images as just used, so that a prune running now or within its grace
    // period keeps them: their time becomes now, and one that a prune has set aside is put back.
    // Names that are not stored images are passed over.
    void keep(const QStringList &names) const;

    // Every stored image; half-written files are not images.
    QList<StoredImage> list() const;

    // Removes the image unless it was kept at or after `keptSince`, also while keep() runs for it
    // in another thread or instance; true when it was removed. One whose time cannot be read
    // stays where it was.
    bool removeUnlessKept(const QString &name, qint64 keptSince) const;

    // Puts back images that a prune set aside and did not get to remove, as when it was killed.
    void restoreSetAside() const;

private:
    QString tempName() const;
    // Marks one image as just used; false when it is not stored (any more).
    bool keepOne(const QString &name) const;
    // Syncs the folder's entries, so that a rename into it outlives a crash; false when that
    // failed.
    bool syncFolder() const;

    QString m_folder;
    // Set by open(), before the store is shared between threads.
    QString m_instance;
    int m_lock = -1;
    WarningSink m_warn;
};
