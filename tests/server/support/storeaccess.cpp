// SPDX-License-Identifier: MIT
#include "storeaccess.h"

#include <QDateTime>
#include <QFile>

std::optional<QByteArray> readStoredImage(const ImageStore &images, const QString &name)
{
    const int descriptor = images.openImage(name);
    if (descriptor < 0)
        return std::nullopt;
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return std::nullopt;
    return file.readAll();
}

std::optional<int> addVersion(DescriptionStore &store, const Description &description,
                              const Sender &sender)
{
    const VersionAddition added =
        store.add(description, sender, VersionLimit{0, QDateTime::currentSecsSinceEpoch()});
    if (added.result != VersionAddition::Result::Kept)
        return std::nullopt;
    return added.version;
}
