// SPDX-License-Identifier: MIT
#include "standintool.h"

#include <QFile>
#include <QSaveFile>

// Writes shell scripts for tests through QSaveFile, which puts the finished file in place on
// commit, and quotes text for use in them.
bool writeStandInTool(const QString &path, const QString &lines)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("#!/bin/sh\n" + lines.toUtf8());
    // The mode is set before the commit, so the script is already executable when it appears under
    // its path.
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) &&
           file.commit();
}

QString shellQuoted(const QString &text)
{
    QString quoted = text;
    // A quote cannot be escaped inside single quotes, so each one closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}
