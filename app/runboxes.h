// SPDX-License-Identifier: MIT
#pragma once

#include "filenotes.h"
#include "hostcheck.h"

#include <QList>
#include <QString>

// Every box's text also goes to standard error as a report line, "Blad: " and the text, then each
// line of the informative text indented: a run without anyone at the screen still tells it.

// A "Blad" box about one file: the text, then the file as the informative text below it, so that
// of several boxes in one run each says which file it means.
void showFileBox(const QString &text, const QString &path);

// The "Blad" box of a run that was given paths but could process none of them.
void showNothingProcessedBox(const QList<SkippedPath> &skipped);

// The "Blad" box of a run whose page was prepared without some of the paths given.
void showLeftOutBox(const QList<SkippedPath> &skipped);

// The text of the box of a file whose tool could not be started or did not finish in time.
QString toolFailureText(const QString &tool, int timeLimitSeconds);

// The text of the box of a host that did not accept a connection: whether it refused, gave no
// answer within the limit, or could not be tried.
QString unreachableHostText(const UnreachableHost &host, int timeLimitSeconds);
