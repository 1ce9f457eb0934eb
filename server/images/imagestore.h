// SPDX-License-Identifier: MIT
#pragma once

#include "server/images/imagecheck.h"

#include <QByteArray>
#include <QString>
#include <optional>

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

private:
    QString m_folder;
};
