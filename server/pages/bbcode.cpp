// SPDX-License-Identifier: MIT
#include "server/pages/bbcode.h"

#include "server/pages/html.h"
#include "server/pages/pagefiles.h"

namespace {

const QString linkSeparator = QStringLiteral(";");
const QChar zeroWidthSpace(0x200b);

// Whether a "[" followed by this character could start a tag: a name, a closing "/" or a list
// item's "*".
bool startsTag(QChar next)
{
    return next.isLetter() || next == u'/' || next == u'*';
}

} // namespace

QString bbcodeText(const QString &text)
{
    QString safe;
    safe.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        safe += text[i];
        if (text[i] != u'[')
            continue;
        // Spaces after "[" are skipped by some forum engines, so they do not make a tag safe.
        qsizetype next = i + 1;
        while (next < text.size() && text[next].isSpace())
            ++next;
        if (next < text.size() && startsTag(text[next]))
            safe += zeroWidthSpace;
    }
    return safe;
}

QString bbcodeLink(const QString &link)
{
    QString safe = link;
    return safe.replace(u'[', QStringLiteral("%5B")).replace(u']', QStringLiteral("%5D"));
}

void writeBBCode(const Description &description, const std::function<void(const QString &)> &out)
{
    QString separator;
    for (const QString &link : splitEntries(description.sc, linkSeparator, true)) {
        if (!isWebUrl(link))
            continue;
        out(separator + QStringLiteral("[img]%1[/img]").arg(bbcodeLink(link)));
        separator = QStringLiteral("\n");
    }
    for (const PageFile &file : pageFiles(description)) {
        if (!separator.isEmpty())
            out(QStringLiteral("\n\n"));
        separator = QStringLiteral("\n");
        out(QStringLiteral("[b]%1[/b]").arg(bbcodeText(file.name)));
        if (isWebUrl(file.sheet))
            out(QStringLiteral("\n[img]%1[/img]").arg(bbcodeLink(file.sheet)));
        if (!file.report.isEmpty())
            out(QStringLiteral("\n[code]") + bbcodeText(file.report) + QStringLiteral("[/code]"));
    }
}

QString descriptionBBCode(const Description &description)
{
    QString bbcode;
    writeBBCode(description, [&bbcode](const QString &piece) { bbcode += piece; });
    return bbcode;
}
