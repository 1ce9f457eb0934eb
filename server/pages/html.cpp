// SPDX-License-Identifier: MIT
#include "server/pages/html.h"

#include <QUrl>

// Turns text into HTML and wraps it in small complete pages. Two escapers serve different places:
// one covers quoted attributes as well as content, the other does the least that element content
// needs. The size function repeats the choices of both without building a string, so a change to
// either escaper must be made there too, or sizes worked out in advance stop matching what is
// written. The page builders put ready markup into one shared frame, so escaping happens before
// that step.
QString htmlEscape(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            escaped += u"&amp;";
            break;
        case u'<':
            escaped += u"&lt;";
            break;
        case u'>':
            escaped += u"&gt;";
            break;
        case u'"':
            escaped += u"&quot;";
            break;
        case u'\'':
            escaped += u"&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

namespace {

// The ASCII bound comes first because isLetterOrNumber also accepts letters such as "ż". A null
// QChar, which stands for no following character, gives false, so a final "&" stays as it is.
bool startsReference(QChar c)
{
    return c.unicode() < 0x80 && (c.isLetterOrNumber() || c == u'#');
}

qint64 utf8Size(QChar c)
{
    const char16_t unit = c.unicode();
    if (unit < 0x80)
        return 1;
    if (unit < 0x800 || c.isSurrogate()) // a pair of surrogates is 4 bytes, 2 for each half
        return 2;
    return 3;
}

} // namespace

QString htmlContentEscape(QStringView text, QChar following)
{
    QString escaped;
    escaped.reserve(text.size() + text.size() / 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'<') {
            escaped += u"&lt;";
        } else if (c == u'&') {
            // At the end of the text the decision falls to `following`. "a&b" becomes "a&amp;b",
            // while "a & b" is left alone.
            const QChar next = i + 1 < text.size() ? text[i + 1] : following;
            escaped += startsReference(next) ? QStringView(u"&amp;") : QStringView(u"&");
        } else {
            escaped += c;
        }
    }
    return escaped;
}

qint64 escapedUtf8Size(QStringView text, bool content)
{
    qint64 size = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        switch (text[i].unicode()) {
        case u'&':
            // The whole condition chooses between 5 bytes ("&amp;") and 1. For example, <"a">
            // takes 4+6+1+6+4 = 21 bytes with htmlEscape and 4+1+1+1+1 = 8 as content.
            size += !content || (i + 1 < text.size() && startsReference(text[i + 1])) ? 5 : 1;
            break;
        case u'<':
        case u'>':
            size += content && text[i] == u'>' ? 1 : 4;
            break;
        case u'"':
            size += content ? 1 : 6;
            break;
        case u'\'':
            size += content ? 1 : 5;
            break;
        default:
            size += utf8Size(text[i]);
        }
    }
    return size;
}

bool isWebUrl(const QString &text)
{
    // Strict mode rejects malformed input instead of repairing it. A relative link has no host and
    // fails the next check.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme();
    return scheme == u"http" || scheme == u"https";
}

QByteArray plainPage(const QString &title, const QString &body)
{
    // Both values go into one arg call, which fills the places in a single pass, so a "%1" or "%2"
    // inside the title or body is not replaced.
    const QString page = QStringLiteral("<!DOCTYPE html>\n"
                                        "<html lang=\"pl\">\n"
                                        "<head><meta charset=\"utf-8\"><title>%1</title></head>\n"
                                        "<body>\n"
                                        "%2"
                                        "</body>\n"
                                        "</html>\n")
                             .arg(title, body);
    return page.toUtf8();
}

QByteArray uploadReplyPage(const QString &link)
{
    return plainPage(QStringLiteral("Obraz zapisany"),
                     QStringLiteral("<p><input type=\"text\" value=\"%1\">\n"
                                    "    Direct link to image</p>\n")
                         .arg(htmlEscape(link)));
}

QByteArray messagePage(int status, const QString &message)
{
    const QString title = QString::number(status);
    // The title is digits only and needs no escaping; the message does, because plainPage takes
    // markup.
    return plainPage(title,
                     QStringLiteral("<h1>%1</h1>\n<p>%2</p>\n").arg(title, htmlEscape(message)));
}

QByteArray strictContentSecurityPolicy()
{
    return "default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}
