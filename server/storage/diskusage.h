// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/descriptionstore.h"
#include "server/storage/freespace.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

class ImageStore;

// What the service holds and what is left, as --stats prints it.
struct DiskUsage
{
    std::optional<StoreUsage> descriptions; // nothing when they could not be read
    qint64 images = 0;
    qint64 imageBytes = 0;
    QList<QPair<QString, qint64>> freeBytes;  // per folder; -1 when it could not be read
    QList<QPair<QString, qint64>> freeInodes; // per folder; -1 when unknown or not counted
};

// The usage of the stores and the free space of the folders, as much as could be read.
DiskUsage readDiskUsage(ImageStore &images, DescriptionStore &descriptions,
                        const QStringList &folders, const FreeSpaceProbe &probe = folderSpace);

// The usage as lines of text: pages, versions, images, each with its bytes, then the free space;
// the descriptions must have been read.
QString diskUsageText(const DiskUsage &usage);

// A byte count for people: the exact number and, from 1 KiB, the size in binary units.
QString byteCountText(qint64 bytes);
