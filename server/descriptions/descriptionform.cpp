// SPDX-License-Identifier: MIT
#include "server/descriptions/descriptionform.h"

#include <QRegularExpression>

// Checks and splits the texts of a posted description; an id must match from its very first to its
// very last character, so even a trailing line break is refused.
bool isValidId(const QString &id)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f]{32}\\z"));
    return pattern.match(id).hasMatch();
}

bool isBlank(const Description &description)
{
    return description.mi.isEmpty() && description.th.isEmpty() && description.fn.isEmpty() &&
           description.sc.isEmpty();
}

QStringList splitEntries(const QString &joined, const QString &separator, bool skipEmpty)
{
    // Without this, an empty text would split into one empty entry when empty parts are kept.
    if (joined.isEmpty())
        return {};
    return joined.split(separator, skipEmpty ? Qt::SkipEmptyParts : Qt::KeepEmptyParts);
}
