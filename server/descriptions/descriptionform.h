// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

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

// Whether the text is a page id: exactly 32 lowercase hexadecimal digits.
bool isValidId(const QString &id);

// Whether the description carries nothing to show: mi, th, fn and sc all empty.
bool isBlank(const Description &description);

// The entries of a joined text, in order; empty entries are dropped when skipEmpty is set.
QStringList splitEntries(const QString &joined, const QString &separator, bool skipEmpty);
