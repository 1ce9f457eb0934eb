// SPDX-License-Identifier: MIT
#include "imagestore.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

// Keeps images as files in one folder and hands them back by name. save() derives the name from
// the bytes and format, so equal images share one file, and load() takes that name; open() makes
// the folder both work in.
ImageStore::ImageStore(const QString &folder) : m_folder(folder) {}

bool ImageStore::open() const
{
    return QDir().mkpath(m_folder);
}

std::optional<QString> ImageStore::save(const QByteArray &bytes, ImageFormat format) const
{
    if (format == ImageFormat::Invalid)
        return std::nullopt;
    const QString name = imageName(bytes, format);
    const QString path = QDir(m_folder).filePath(name);
    // The name is the content hash: an existing file already holds these very bytes.
    if (QFile::exists(path))
        return name;
    // QSaveFile writes to a temporary file that commit() renames, so a failed write leaves nothing
    // under the image's name.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return std::nullopt;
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
