// SPDX-License-Identifier: MIT
#include "refusalmessage.h"

#include <QRegularExpression>

namespace {

// A message page is under 1 KiB; reading more would only cost time on a hostile reply, whose
// unclosed elements each make the patterns below read on to its end.
constexpr qsizetype maxScannedBytes = 16 * 1024;

QString firstParagraphOrAll(const QString &html)
{
    static const QRegularExpression paragraph(
        QStringLiteral("<p(?:\\s[^>]{0,200})?>(.*?)(?:</p\\s*>|<p[\\s>]|$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = paragraph.match(html);
    if (match.hasMatch())
        return match.captured(1);
    // Without a paragraph, the title and scripts of a page are no part of what it says.
    static const QRegularExpression unseen(
        QStringLiteral("<(head|script|style)[\\s>].*?</\\1\\s*>"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    return QString(html).remove(unseen);
}

QString withoutTags(const QString &html)
{
    static const QRegularExpression tag(QStringLiteral("<[^>]*>?"));
    return QString(html).replace(tag, QStringLiteral(" "));
}

// The character a reference stands for, or nothing for one that is not a character.
QString referencedCharacter(const QString &name)
{
    if (name == u"amp")
        return QStringLiteral("&");
    if (name == u"lt")
        return QStringLiteral("<");
    if (name == u"gt")
        return QStringLiteral(">");
    if (name == u"quot")
        return QStringLiteral("\"");
    if (name == u"apos")
        return QStringLiteral("'");
    if (name == u"nbsp")
        return QStringLiteral(" ");
    if (!name.startsWith(u'#'))
        return {};
    const bool hex = name.size() > 1 && (name[1] == u'x' || name[1] == u'X');
    bool isNumber = false;
    const uint code = name.mid(hex ? 2 : 1).toUInt(&isNumber, hex ? 16 : 10);
    const char32_t character = char32_t(code);
    if (!isNumber || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {};
    return QString::fromUcs4(&character, 1);
}

QString withReferencesDecoded(const QString &text)
{
    static const QRegularExpression reference(
        QStringLiteral("&(#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6}|[a-zA-Z]{2,6});"));
    QString decoded;
    qsizetype copied = 0;
    for (auto it = reference.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString character = referencedCharacter(match.captured(1));
        if (character.isEmpty())
            continue;
        decoded += QStringView(text).mid(copied, match.capturedStart() - copied);
        decoded += character;
        copied = match.capturedEnd();
    }
    decoded += QStringView(text).mid(copied);
    return decoded;
}

// Control and format characters (line breaks, bidirectional overrides) and runs of white space
// become single spaces.
QString oneLine(const QString &text)
{
    QString line;
    line.reserve(text.size());
    for (const QChar c : text) {
        const bool gap = c.isSpace() || c.category() == QChar::Other_Control ||
                         c.category() == QChar::Other_Format;
        if (!gap)
            line += c;
        else if (!line.isEmpty() && !line.endsWith(u' '))
            line += u' ';
    }
    return line.trimmed();
}

} // namespace

bool isRefusalStatus(int status)
{
    return status == 429 || status == 507;
}

QString refusalMessage(const QByteArray &body)
{
    // Lossy but safe: bytes that are not UTF-8 become replacement characters.
    const QString html = QString::fromUtf8(body.left(maxScannedBytes));
    QString message = oneLine(withReferencesDecoded(withoutTags(firstParagraphOrAll(html))));
    if (message.size() > maxRefusalMessageLength) {
        message.truncate(maxRefusalMessageLength - 3);
        // Never half of a surrogate pair.
        if (!message.isEmpty() && message.back().isHighSurrogate())
            message.chop(1);
        message += QStringLiteral("...");
    }
    return message;
}
