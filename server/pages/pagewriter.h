// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

// Where a page goes, piece by piece; false when it cannot take more (the client left).
using PageSink = std::function<bool(const QByteArray &piece)>;

// Writes a page as UTF-8 in pieces of about 64 KiB, so that the largest page never stands whole
// in memory, escaped text included.
class PageWriter
{
public:
    explicit PageWriter(PageSink sink) : m_sink(std::move(sink)) {}

    // Markup of the page's own, as it stands.
    void markup(const QString &html);
    // A value, HTML-escaped a slice at a time.
    void text(const QString &value);
    // Hands out what is left; false when the sink refused any piece.
    bool finish();

private:
    void append(const QByteArray &utf8);

    PageSink m_sink;
    QByteArray m_buffer;
    bool m_ok = true;
};
