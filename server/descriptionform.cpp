// SPDX-License-Identifier: MIT
#include "descriptionform.h"

#include <QRegularExpression>

namespace {

// Turns a posted form body into a Description and offers small checks on its parts. A body is
// split at "&" and "=" first and each piece percent-decoded afterwards, so an encoded separator
// stays data. The id is then checked, and without a valid one there is no description at all. The
// digit helper here answers -1 for a character that is not hexadecimal, by which the decoder tells
// a real escape from a stray "%".
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decodes one key or value; a "%" without two hex digits after it stays as it is.
QString decodeComponent(const QByteArray &component)
{
    // Bytes are gathered first and read as UTF-8 only at the end, because one character may span
    // several escapes: "%C3%A9" is two bytes but one letter.
    QByteArray decoded;
    decoded.reserve(component.size());
    for (qsizetype i = 0; i < component.size(); ++i) {
        const char c = component[i];
        if (c == '+') {
            decoded += ' ';
            continue;
        }
        // Both digits must lie inside the component: "%41" gives 4 * 16 + 1 = 65, the letter A,
        // while a final "%4" is copied as it stands.
        if (c == '%' && i + 2 < component.size() && hexValue(component[i + 1]) >= 0 &&
            hexValue(component[i + 2]) >= 0) {
            decoded += char(hexValue(component[i + 1]) * 16 + hexValue(component[i + 2]));
            i += 2;
            continue;
        }
        decoded += c;
    }
    return QString::fromUtf8(decoded);
}

} // namespace

QHash<QString, QString> decodeForm(const QByteArray &body)
{
    QHash<QString, QString> pairs;
    for (const QByteArray &pair : body.split('&')) {
        if (pair.isEmpty())
            continue;
        // Only the first "=" separates, so a value may contain more of them.
        const qsizetype equals = pair.indexOf('=');
        const QByteArray key = equals < 0 ? pair : pair.first(equals);
        const QByteArray value = equals < 0 ? QByteArray() : pair.sliced(equals + 1);
        const QString name = decodeComponent(key);
        // The decoded name is compared, so "id" and "%69d" are the same key and the earlier one
        // stays.
        if (!pairs.contains(name))
            pairs.insert(name, decodeComponent(value));
    }
    return pairs;
}

bool isValidId(const QString &id)
{
    // \z allows nothing after the last digit, where "$" would also accept a trailing newline.
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f]{32}\\z"));
    return pattern.match(id).hasMatch();
}

std::optional<Description> descriptionFromForm(const QByteArray &body)
{
    const QHash<QString, QString> pairs = decodeForm(body);
    Description description;
    description.id = pairs.value(QStringLiteral("id"));
    if (!isValidId(description.id))
        return std::nullopt;
    description.mi = pairs.value(QStringLiteral("mi"));
    description.th = pairs.value(QStringLiteral("th"));
    description.fn = pairs.value(QStringLiteral("fn"));
    description.sc = pairs.value(QStringLiteral("sc"));
    return description;
}

bool isBlank(const Description &description)
{
    return description.mi.isEmpty() && description.th.isEmpty() && description.fn.isEmpty() &&
           description.sc.isEmpty();
}

QStringList splitEntries(const QString &joined, const QString &separator, bool skipEmpty)
{
    // Splitting an empty text while keeping empty parts would give one empty entry instead of
    // none.
    if (joined.isEmpty())
        return {};
    return joined.split(separator, skipEmpty ? Qt::SkipEmptyParts : Qt::KeepEmptyParts);
}
