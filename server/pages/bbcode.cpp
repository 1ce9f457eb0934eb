// SPDX-License-Identifier: MIT
#include "server/pages/bbcode.h"

#include "server/pages/html.h"

namespace {

const QString linkSeparator = QStringLiteral(";");
const QChar zeroWidthSpace(0x200b);

// Whether a "[" followed by this character could start a tag: a name, a closing "/" or a list
// item's "*".
bool startsTag(QChar next)
{
    return next.isLetter() || next == u'/' || next == u'*';
}

// Whether the "[" at `at` of the text, continued by `following`, could start a tag. Spaces after
// "[" are skipped by some forum engines, so they do not make a tag safe.
bool opensTag(QStringView text, qsizetype at, QStringView following)
{
    for (qsizetype next = at + 1; next < text.size() + following.size(); ++next) {
        const QChar c = next < text.size() ? text[next] : following[next - text.size()];
        if (!c.isSpace())
            return startsTag(c);
    }
    return false;
}

} // namespace

QString bbcodeText(QStringView text, QStringView following)
{
    QString safe;
    safe.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        safe += text[i];
        if (text[i] == u'[' && opensTag(text, i, following))
            safe += zeroWidthSpace;
    }
    return safe;
}

qsizetype bbcodeTagBreaks(QStringView text)
{
    qsizetype breaks = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'[' && opensTag(text, i, {}))
            ++breaks;
    }
    return breaks;
}

QString bbcodeLink(const QString &link)
{
    QString safe = link;
    return safe.replace(u'[', QStringLiteral("%5B")).replace(u']', QStringLiteral("%5D"));
}

void writeBBCode(const Description &description, const QList<PageFile> &files, PageWriter &page)
{
    QString separator;
    for (const QString &link : splitEntries(description.sc, linkSeparator, true)) {
        if (!isWebUrl(link))
            continue;
        page.markup(separator + QStringLiteral("[img]"));
        page.text(bbcodeLink(link));
        page.markup(QStringLiteral("[/img]"));
        separator = QStringLiteral("\n");
    }
    for (const PageFile &file : files) {
        if (!separator.isEmpty())
            page.markup(QStringLiteral("\n\n"));
        separator = QStringLiteral("\n");
        page.markup(QStringLiteral("[b]"));
        page.text(bbcodeText(file.name));
        page.markup(QStringLiteral("[/b]"));
        if (isWebUrl(file.sheet)) {
            page.markup(QStringLiteral("\n[img]"));
            page.text(bbcodeLink(file.sheet));
            page.markup(QStringLiteral("[/img]"));
        }
        if (!file.report.isEmpty()) {
            page.markup(QStringLiteral("\n[code]"));
            page.bbcodeText(description.mi, file.report);
            page.markup(QStringLiteral("[/code]"));
        }
    }
}
