// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// What the program prints instead of running, for arguments after the program path: the usage
// for "--help" or "-h", the version for "--version", each only as the only argument and only
// when no file of that name exists; nothing when the arguments are paths to work through.
std::optional<QString> commandLineAnswer(const QStringList &arguments,
                                         const std::function<bool(const QString &)> &fileExists);

// The same for the program's own arguments, looked up in the file system.
std::optional<QString> commandLineAnswer(int argc, char *argv[]);

// The one line said on standard error when there is no display at all to open a window on: no
// platform chosen through QT_QPA_PLATFORM, and neither DISPLAY nor WAYLAND_DISPLAY set. Nothing
// when there may be one.
std::optional<QString> missingDisplayText(const std::function<QString(const char *)> &variable);

QString usageText();
QString versionText();
