// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// Writes a stand-in for a program: a shell script of those lines, executable by its owner only.
// The script replaces any file of that path in one rename, so that a run of the old one going on
// is untouched and no run ever starts a half-written one. False when it could not be written.
bool writeStandInTool(const QString &path, const QString &lines);

// The text as one single-quoted shell word.
QString shellQuoted(const QString &text);
