// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/descriptionform.h"

#include <QList>
#include <QString>
#include <QStringView>

// One file of a description as its page shows it: the name that heads it, its sheet link (may be
// empty) and its report (may be empty), a view of the description's mi that is valid while the
// description is. Files keep their positions in mi and th.
struct PageFile
{
    QString name;
    QString sheet;
    QStringView report;
};

// The value of the report's "Complete name" line without the folders before it; empty when the
// report has no such line.
QString completeName(QStringView report);

// How many files a description has: one per position of mi or th, whichever has more. Counted
// without reading the entries.
qsizetype pageFileCount(const Description &description);

// The files of a description, pageFileCount of them. Each is named by its report's "Complete
// name", or "Plik N" (N from 1) where that is missing.
QList<PageFile> pageFiles(const Description &description);

// The page's title: the first file's name (fn, else the first file's heading) followed by
// " (+N)" when N more files follow; "Opis" when there is no name at all.
QString pageTitle(const Description &description, const QList<PageFile> &files);
