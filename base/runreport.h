// SPDX-License-Identifier: MIT
#pragma once

#include <QLoggingCategory>

// The lines on standard error that say why a run ended with exit code 3: a path left out, a sheet
// without some of its frames, an upload without a link. Written at info level and on by default,
// so that a rule that silences debug output leaves them; "opisgen.report=false" silences them.
Q_DECLARE_LOGGING_CATEGORY(runReport)

// Writes the report lines bare, as the user reads them, and hands every other message on as it
// came. Installed once, by main.
void writeRunReportBare();

// Writes the text of a "Blad" box as a report line, "Blad: " and the text, then each line of the
// informative text indented, so that a run nobody watches still tells what its boxes said.
void reportBox(const QString &text, const QString &informativeText = {});
