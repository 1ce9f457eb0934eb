// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>
#include <mutex>
#include <optional>

// What the file system of a folder has left for an unprivileged writer (statvfs).
struct FolderSpace
{
    qint64 availableBytes = 0;
    qint64 blockSize = 0;   // what a file's size is rounded up to on it
    qint64 freeInodes = -1; // -1: the file system makes inodes as it needs them (btrfs)
};

// The space of a folder's file system, or nothing when it cannot be read.
std::optional<FolderSpace> folderSpace(const QString &folder);

// The bytes a file of `bytes` takes on a file system of this block size: whole blocks, at least
// one. A block size of 0 (unknown) counts the bytes as they are.
qint64 blockRoundedBytes(qint64 bytes, qint64 blockSize);

// Whether a failed write failed for want of space or inodes (ENOSPC) or of the user's disk
// quota (EDQUOT): the writer is told to come back later, not that the service is broken.
bool isNoSpaceError(int error);

using FreeSpaceProbe = std::function<std::optional<FolderSpace>(const QString &folder)>;
using WarningSink = std::function<void(const QString &message)>;

// The free space and inodes every write must leave in the folders that hold what is stored: a
// write that would leave less is refused. The first refusal is told, and so is the recovery,
// once a folder has the floor and a margin free again, so that writes around the floor do not
// tell it over and over. A folder whose space cannot be read does not refuse: the write itself
// then fails or not. Safe to share between threads.
class FreeSpaceFloor
{
public:
    // Twice the largest default request body: a write refused for space was at most one body
    // from fitting, so a recovery is never followed by a refusal of one body more.
    static constexpr qint64 recoveryMargin = 64 * 1024 * 1024;
    // Inodes: a refused write needed one.
    static constexpr qint64 inodeRecoveryMargin = 1024;

    enum class Verdict
    {
        Fits,
        NoSpace,  // the bytes would take the free space below --min-free
        NoInodes, // the file would take the free inodes below --min-free-inodes
    };

    // minFree, minFreeInodes 0: no floor of that kind.
    FreeSpaceFloor(QStringList folders, qint64 minFree, qint64 minFreeInodes, FreeSpaceProbe probe,
                   WarningSink warn);

    // Whether a new file or row of `incoming` bytes, as the disk counts them, leaves at least
    // the floors free in every folder.
    Verdict admit(qint64 incoming);

    // The bytes a file of `bytes` takes in the folders: rounded up to the largest block size of
    // theirs.
    qint64 fileBytes(qint64 bytes) const;

    // Whether a folder is as good as full: less than 64 KiB or no inode left, so that a write
    // that failed there failed for want of room.
    bool exhausted() const;

private:
    QStringList m_folders;
    qint64 m_minFree;
    qint64 m_minFreeInodes;
    FreeSpaceProbe m_probe;
    WarningSink m_warn;
    bool m_refusing = false;
    std::mutex m_mutex;
};
