// SPDX-License-Identifier: MIT
#pragma once

#include "server/images/imagecheck.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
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
    IncomingImage(QByteArray path, int descriptor);
    ~IncomingImage();
    IncomingImage(const IncomingImage &) = delete;
    IncomingImage &operator=(const IncomingImage &) = delete;

    bool append(const QByteArray &bytes);
    qint64 size() const { return m_size; }

    // The format of the bytes written, checked from the file, and with it their stored name.
    ImageFormat check(QString *name) const;

private:
    friend class ImageStore;
    QByteArray m_path;
    int m_descriptor = -1;
    qint64 m_size = 0;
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
    explicit ImageStore(const QString &folder);
    ~ImageStore();
    ImageStore(const ImageStore &) = delete;
    ImageStore &operator=(const ImageStore &) = delete;

    // Creates the folder when missing, takes this instance's lock and clears what gone instances
    // left; false when the folder cannot be made.
    bool open() const;

    // Removes the half-written files of instances that are gone, and of writers of an older
    // naming an hour after they stopped.
    void removeLeftovers() const;

    // Stores checked image bytes and returns their name, or nothing when writing failed.
    std::optional<QString> save(const QByteArray &bytes, ImageFormat format) const;

    // A new private file to write an image into, or nothing when it cannot be made.
    std::unique_ptr<IncomingImage> receive() const;

    // Puts a written and checked image in place under its name (one already stored is kept
    // instead); nothing when that failed.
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
    // in another thread or instance; true when it was removed.
    bool removeUnlessKept(const QString &name, qint64 keptSince) const;

    // Puts back images that a prune set aside and did not get to remove, as when it was killed.
    void restoreSetAside() const;

private:
    QString tempName() const;

    QString m_folder;
    QString m_instance;
    mutable int m_lock = -1;
};
