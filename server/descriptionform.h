// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>

// One prepared description, as the tool posts it: the reports joined by "{splitter}", the sheet
// and screenshot links joined by ";", the file name and the fingerprint that names the page.
struct Description
{
    QString id;
    QString mi;
    QString th;
    QString fn;
    QString sc;

    friend bool operator==(const Description &, const Description &) = default;
};

// The pairs of an application/x-www-form-urlencoded body, keys and values percent-decoded ("+"
// is a space) and read as UTF-8. A key given more than once keeps its first value; a pair
// without "=" has an empty value.
QHash<QString, QString> decodeForm(const QByteArray &body);

// Whether the text is a page id: exactly 32 lowercase hexadecimal digits.
bool isValidId(const QString &id);

// The description carried by a form body, or nothing when its id is missing or malformed. The
// other keys default to empty texts.
std::optional<Description> descriptionFromForm(const QByteArray &body);

// Whether the description carries nothing to show: mi, th, fn and sc all empty.
bool isBlank(const Description &description);

// The entries of a joined text, in order; empty entries are dropped when skipEmpty is set.
QStringList splitEntries(const QString &joined, const QString &separator, bool skipEmpty);
