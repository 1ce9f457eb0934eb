// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <deque>
#include <functional>

// Where a page goes, piece by piece; false when it cannot take more (the client left).
using PageSink = std::function<bool(const QByteArray &piece)>;

// A page as the parts it is made of, handed out as UTF-8 in pieces of about 64 KiB as the
// client takes them: values are escaped a slice at a time only when their turn comes, so the
// largest page never stands whole in memory, escaped text included.
class PageWriter
{
public:
    // Markup of the page's own, as it stands.
    void markup(const QString &html);
    // A value, HTML-escaped when it is written.
    void text(const QString &value);
    // A value inside element content, escaped only as far as content needs (htmlContentEscape).
    void contentText(const QString &value);

    // The bytes still to be handed out, without writing them.
    qint64 size() const;

    // The next piece of the page; empty once all of it was handed out.
    QByteArray next();

private:
    struct Part
    {
        QByteArray markup;
        QString text;
        qsizetype at = 0;
        bool content = false;
    };

    std::deque<Part> m_parts;
};
