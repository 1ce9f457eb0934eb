// SPDX-License-Identifier: MIT
#include "server/storage/freespace.h"

#include <QFile>
#include <cerrno>
#include <sys/statvfs.h>

// Reads a folder's free space through statvfs and holds writes to a configured floor of bytes and
// inodes. admit() probes the folders in turn, stops at the first that would fall below a floor,
// and then updates the shared refusing state under the mutex, so that a warning goes out only when
// that state changes. fileBytes() and exhausted() probe afresh and leave that state alone.
std::optional<FolderSpace> folderSpace(const QString &folder)
{
    struct statvfs status
    {};
    if (::statvfs(QFile::encodeName(folder).constData(), &status) != 0)
        return std::nullopt;
    // Block counts are in units of f_frsize; f_bsize stands in where that is reported as 0.
    const auto unit = qint64(status.f_frsize != 0 ? status.f_frsize : status.f_bsize);
    return FolderSpace{qint64(status.f_bavail) * unit, unit,
                       status.f_files == 0 ? -1 : qint64(status.f_favail)};
}

qint64 blockRoundedBytes(qint64 bytes, qint64 blockSize)
{
    if (blockSize <= 0)
        return bytes;
    // With 4096-byte blocks, 4097 bytes count as 8192, and an empty file still counts as one
    // block.
    return qMax(qint64(1), (bytes + blockSize - 1) / blockSize) * blockSize;
}

bool isNoSpaceError(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

FreeSpaceFloor::FreeSpaceFloor(QStringList folders, qint64 minFree, qint64 minFreeInodes,
                               FreeSpaceProbe probe, WarningSink warn)
    : m_folders(std::move(folders)), m_minFree(minFree), m_minFreeInodes(minFreeInodes),
      m_probe(std::move(probe)), m_warn(std::move(warn))
{}

FreeSpaceFloor::Verdict FreeSpaceFloor::admit(qint64 incoming)
{
    if (m_minFree <= 0 && m_minFreeInodes <= 0)
        return Verdict::Fits;
    Verdict verdict = Verdict::Fits;
    bool recovered = true;
    QString told;
    QString back;
    for (const QString &folder : m_folders) {
        const std::optional<FolderSpace> space = m_probe(folder);
        if (!space)
            continue;
        const bool countsInodes = m_minFreeInodes > 0 && space->freeInodes >= 0;
        // With a floor of 1000 and 1200 bytes free, a write of 300 would leave 900 and is refused.
        if (m_minFree > 0 && space->availableBytes - incoming < m_minFree) {
            verdict = Verdict::NoSpace;
            told = QStringLiteral("%1 has %2 bytes free, and a write of %3 would leave less than "
                                  "--min-free %4")
                       .arg(folder)
                       .arg(space->availableBytes)
                       .arg(incoming)
                       .arg(m_minFree);
            break;
        }
        // One inode is reckoned per write, so a free count equal to the floor is already too low.
        if (countsInodes && space->freeInodes - 1 < m_minFreeInodes) {
            verdict = Verdict::NoInodes;
            told = QStringLiteral("%1 has %2 inodes free, and a new file would leave less than "
                                  "--min-free-inodes %3")
                       .arg(folder)
                       .arg(space->freeInodes)
                       .arg(m_minFreeInodes);
            break;
        }
        if (back.isEmpty()) {
            back = QStringLiteral("%1 has %2 bytes and %3 inodes free")
                       .arg(folder)
                       .arg(space->availableBytes)
                       .arg(space->freeInodes);
        }
        // Recovery needs a margin above the floors, so space hovering at a floor does not bring a
        // warning and an all-clear by turns. Writes that fit are admitted again before that.
        recovered = recovered &&
                    (m_minFree <= 0 || space->availableBytes >= m_minFree + recoveryMargin) &&
                    (!countsInodes || space->freeInodes >= m_minFreeInodes + inodeRecoveryMargin);
    }
    const std::lock_guard lock(m_mutex);
    if (verdict != Verdict::Fits && !m_refusing) {
        m_refusing = true;
        m_warn(QStringLiteral("warning: %1; uploads and submissions that do are refused (507) "
                              "until space is freed")
                   .arg(told));
    } else if (verdict == Verdict::Fits && m_refusing && recovered) {
        m_refusing = false;
        m_warn(QStringLiteral("free space is back: %1, above --min-free %2 and --min-free-inodes "
                              "%3")
                   .arg(back)
                   .arg(m_minFree)
                   .arg(m_minFreeInodes));
    }
    return verdict;
}

qint64 FreeSpaceFloor::fileBytes(qint64 bytes) const
{
    qint64 blockSize = 0;
    // The folder the file will go to is not known here, so the largest block size counts; with no
    // folder readable the size stays unrounded.
    for (const QString &folder : m_folders) {
        if (const std::optional<FolderSpace> space = m_probe(folder))
            blockSize = qMax(blockSize, space->blockSize);
    }
    return blockRoundedBytes(bytes, blockSize);
}

bool FreeSpaceFloor::exhausted() const
{
    for (const QString &folder : m_folders) {
        const std::optional<FolderSpace> space = m_probe(folder);
        // Judges what is left now, not the configured floors: under 65536 bytes or no inodes in
        // one folder is enough. An inode count of -1 is unknown and does not count as none.
        if (space && (space->availableBytes < 64 * 1024 || space->freeInodes == 0))
            return true;
    }
    return false;
}
