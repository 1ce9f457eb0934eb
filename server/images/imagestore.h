// SPDX-License-Identifier: MIT
#pragma once

#include "server/images/imagecheck.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// One stored image as the folder lists it: its name, bytes and when it was last written, uploaded
// again or linked by a submission (seconds since the epoch).
struct StoredImage
{
    QString name;
    qint64 bytes = 0;
    qint64 touched = 0;
};

// The image folder: one file per distinct image, named by imageName and written atomically, so
// a reader or a restart never sees half a file. Several instances may share the folder (on one
// machine or over a shared file system): no state lives outside the files.
class ImageStore
{
public:
    explicit ImageStore(const QString &folder);

    // Creates the folder when missing and clears half-written files left by a writer that died
    // long ago; false when the folder cannot be made.
    bool open() const;

    // Stores checked image bytes and returns their name, or nothing when writing failed.
    std::optional<QString> save(const QByteArray &bytes, ImageFormat format) const;

    // The bytes of a stored image, or nothing for an unknown or invalid name.
    std::optional<QByteArray> load(const QString &name) const;

    // A stored image opened for reading (the caller closes it), or -1 for an unknown or invalid
    // name.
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
    QString m_folder;
};
