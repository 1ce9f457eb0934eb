// SPDX-License-Identifier: MIT
#include "server/storage/freespace.h"

#include <QFile>
#include <sys/statvfs.h>

std::optional<qint64> availableBytes(const QString &folder)
{
    struct statvfs status
    {};
    if (::statvfs(QFile::encodeName(folder).constData(), &status) != 0)
        return std::nullopt;
    return qint64(status.f_bavail) * qint64(status.f_frsize);
}

FreeSpaceFloor::FreeSpaceFloor(QStringList folders, qint64 minFree, FreeSpaceProbe probe,
                               WarningSink warn)
    : m_folders(std::move(folders)), m_minFree(minFree), m_probe(std::move(probe)),
      m_warn(std::move(warn))
{}

bool FreeSpaceFloor::admits(qint64 incoming)
{
    if (m_minFree <= 0)
        return true;
    bool below = false;
    bool fits = true;
    QString lowest;
    qint64 lowestFree = 0;
    for (const QString &folder : m_folders) {
        const std::optional<qint64> free = m_probe(folder);
        if (!free)
            continue;
        if (*free < m_minFree) {
            below = true;
            lowest = folder;
            lowestFree = *free;
        }
        fits = fits && *free - incoming >= m_minFree;
    }
    const std::lock_guard lock(m_mutex);
    if (below != m_below) {
        m_below = below;
        m_warn(below ? QStringLiteral("warning: %1 has %2 bytes free, less than --min-free %3; "
                                      "uploads and submissions are refused (507) until space "
                                      "is freed")
                           .arg(lowest)
                           .arg(lowestFree)
                           .arg(m_minFree)
                     : QStringLiteral("free space is back above --min-free %1; uploads and "
                                      "submissions are taken again")
                           .arg(m_minFree));
    }
    return !below && fits;
}
