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
    std::optional<qint64> lowestFree;
    QString lowest;
    for (const QString &folder : m_folders) {
        const std::optional<qint64> free = m_probe(folder);
        if (free && (!lowestFree || *free < *lowestFree)) {
            lowestFree = free;
            lowest = folder;
        }
    }
    if (!lowestFree)
        return true;
    const bool fits = *lowestFree - incoming >= m_minFree;
    const std::lock_guard lock(m_mutex);
    if (!fits && !m_refusing) {
        m_refusing = true;
        m_warn(QStringLiteral("warning: %1 has %2 bytes free, and a write of %3 would leave less "
                              "than --min-free %4; uploads and submissions that do are refused "
                              "(507) until space is freed")
                   .arg(lowest)
                   .arg(*lowestFree)
                   .arg(incoming)
                   .arg(m_minFree));
    } else if (m_refusing && *lowestFree >= m_minFree + recoveryMargin) {
        m_refusing = false;
        m_warn(QStringLiteral("free space is back: %1 has %2 bytes free, above --min-free %3")
                   .arg(lowest)
                   .arg(*lowestFree)
                   .arg(m_minFree));
    }
    return fits;
}
