// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>
#include <mutex>
#include <optional>

// The bytes an unprivileged writer can still put on the file system of a folder (statvfs), or
// nothing when it cannot be read.
std::optional<qint64> availableBytes(const QString &folder);

using FreeSpaceProbe = std::function<std::optional<qint64>(const QString &folder)>;
using WarningSink = std::function<void(const QString &message)>;

// The free space every write must leave in the folders that hold what is stored: a write that
// would leave less is refused. The first refusal is told, and so is the recovery, once a folder
// has the floor and recoveryMargin free again, so that writes around the floor do not tell it
// over and over. A folder whose space cannot be read does not refuse: the write itself then
// fails or not. Safe to share between threads.
class FreeSpaceFloor
{
public:
    // Twice the largest default request body: a write refused for space was at most one body
    // from fitting, so a recovery is never followed by a refusal of one body more.
    static constexpr qint64 recoveryMargin = 64 * 1024 * 1024;

    // minFree 0: no floor.
    FreeSpaceFloor(QStringList folders, qint64 minFree, FreeSpaceProbe probe, WarningSink warn);

    // Whether a write of `incoming` bytes leaves at least the floor free in every folder.
    bool admits(qint64 incoming);

private:
    QStringList m_folders;
    qint64 m_minFree;
    FreeSpaceProbe m_probe;
    WarningSink m_warn;
    bool m_refusing = false;
    std::mutex m_mutex;
};
