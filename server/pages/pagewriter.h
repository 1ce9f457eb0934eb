// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <deque>

// A page as the parts it is made of, handed out as UTF-8 in pieces of about 64 KiB as the
// client takes them: values are escaped a slice at a time only when their turn comes, and a
// part of a value is kept as a share of the value and where it lies, never as a copy, so the
// largest page never stands whole in memory, escaped text included.
class PageWriter
{
public:
    // Markup of the page's own, as it stands.
    void markup(const QString &html);
    // A value, HTML-escaped when it is written.
    void text(const QString &value);
    // The part of a value that `part` views, HTML-escaped when it is written.
    void text(const QString &value, QStringView part);
    // The part of a value that `part` views, as BBCode text (bbcodeText) HTML-escaped when it is
    // written.
    void bbcodeText(const QString &value, QStringView part);
    // A value inside element content, escaped only as far as content needs (htmlContentEscape).
    void contentText(const QString &value);

    // The bytes still to be handed out, without writing them.
    qint64 size() const;

    // The next piece of the page; empty once all of it was handed out.
    QByteArray next();

private:
    enum class Escape
    {
        Html,
        Content,
        BBCode
    };

    struct Part
    {
        QByteArray markup;
        QString text; // shared with the value it was given as
        qsizetype at = 0;
        qsizetype end = 0;
        Escape escape = Escape::Html;
    };

    void addText(const QString &value, QStringView part, Escape escape);

    std::deque<Part> m_parts;
};
