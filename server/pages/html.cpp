// SPDX-License-Identifier: MIT
#include "server/pages/html.h"

#include <QUrl>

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

bool isWebUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme();
    return scheme == u"http" || scheme == u"https";
}

QByteArray plainPage(const QString &title, const QString &body)
{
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
    return plainPage(title,
                     QStringLiteral("<h1>%1</h1>\n<p>%2</p>\n").arg(title, htmlEscape(message)));
}

QByteArray strictContentSecurityPolicy()
{
    return "default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}
