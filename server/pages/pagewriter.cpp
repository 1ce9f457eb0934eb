// SPDX-License-Identifier: MIT
#include "server/pages/pagewriter.h"

#include "server/pages/html.h"

namespace {

constexpr qsizetype pieceBytes = 64 * 1024;
constexpr qsizetype sliceChars = 16 * 1024;

} // namespace

void PageWriter::markup(const QString &html)
{
    // Runs of markup are kept as one part.
    if (!m_parts.empty() && m_parts.back().text.isEmpty())
        m_parts.back().markup += html.toUtf8();
    else
        m_parts.push_back({html.toUtf8(), {}, 0, false});
}

void PageWriter::text(const QString &value)
{
    if (!value.isEmpty())
        m_parts.push_back({{}, value, 0, false});
}

void PageWriter::contentText(const QString &value)
{
    if (!value.isEmpty())
        m_parts.push_back({{}, value, 0, true});
}

qint64 PageWriter::size() const
{
    qint64 size = 0;
    for (const Part &part : m_parts) {
        size += part.text.isEmpty()
                    ? part.markup.size()
                    : escapedUtf8Size(QStringView(part.text).sliced(part.at), part.content);
    }
    return size;
}

QByteArray PageWriter::next()
{
    QByteArray piece;
    while (piece.size() < pieceBytes && !m_parts.empty()) {
        Part &part = m_parts.front();
        if (part.text.isEmpty()) {
            piece += part.markup;
            m_parts.pop_front();
            continue;
        }
        qsizetype length = qMin(sliceChars, part.text.size() - part.at);
        // A surrogate pair stays in one slice, so it converts to UTF-8 whole.
        if (part.at + length < part.text.size() &&
            part.text[part.at + length - 1].isHighSurrogate())
            ++length;
        const QStringView slice = QStringView(part.text).sliced(part.at, length);
        piece += part.content ? htmlContentEscape(slice, part.at + length < part.text.size()
                                                             ? part.text[part.at + length]
                                                             : QChar())
                                    .toUtf8()
                              : htmlEscape(slice.toString()).toUtf8();
        part.at += length;
        if (part.at == part.text.size())
            m_parts.pop_front();
    }
    return piece;
}
