// SPDX-License-Identifier: MIT
#include "server/pages/pagewriter.h"

#include "server/pages/bbcode.h"
#include "server/pages/html.h"

namespace {

// Keeps a page as a queue of markup and text parts and turns them into bytes from the front as
// next() is called. An empty text marks a part as markup, so addText never queues an empty one.
// size() and next() must agree on how each kind of part is escaped.
constexpr qsizetype pieceBytes = 64 * 1024;
constexpr qsizetype sliceChars = 16 * 1024;

} // namespace

void PageWriter::markup(const QString &html)
{
    // Runs of markup are kept as one part.
    if (!m_parts.empty() && m_parts.back().text.isEmpty())
        m_parts.back().markup += html.toUtf8();
    else
        m_parts.push_back({html.toUtf8(), {}, 0, 0, Escape::Html});
}

void PageWriter::text(const QString &value)
{
    addText(value, value, Escape::Html);
}

void PageWriter::text(const QString &value, QStringView part)
{
    addText(value, part, Escape::Html);
}

void PageWriter::bbcodeText(const QString &value, QStringView part)
{
    addText(value, part, Escape::BBCode);
}

void PageWriter::contentText(const QString &value)
{
    addText(value, value, Escape::Content);
}

void PageWriter::addText(const QString &value, QStringView part, Escape escape)
{
    if (part.isEmpty())
        return;
    // The part must point into this value's own characters; a view of an equal copy would give a
    // meaningless offset.
    const qsizetype at = part.data() - value.constData();
    Q_ASSERT(at >= 0 && at + part.size() <= value.size());
    m_parts.push_back({{}, value, at, at + part.size(), escape});
}

qint64 PageWriter::size() const
{
    qint64 size = 0;
    for (const Part &part : m_parts) {
        if (part.text.isEmpty()) {
            size += part.markup.size();
            continue;
        }
        // Starts at part.at, so characters already handed out no longer count.
        const QStringView text = QStringView(part.text).sliced(part.at, part.end - part.at);
        size += escapedUtf8Size(text, part.escape == Escape::Content);
        // Each break is a zero-width space, three bytes in UTF-8 that escaping leaves alone.
        if (part.escape == Escape::BBCode)
            size += 3 * bbcodeTagBreaks(text);
    }
    return size;
}

QByteArray PageWriter::next()
{
    QByteArray piece;
    // The limit is checked before each step, so the last markup part or slice may carry a piece
    // past 64 KiB.
    while (piece.size() < pieceBytes && !m_parts.empty()) {
        Part &part = m_parts.front();
        if (part.text.isEmpty()) {
            piece += part.markup;
            m_parts.pop_front();
            continue;
        }
        // A text of 40,000 characters goes out in slices of 16,384, 16,384 and 7,232, if no
        // surrogate pair lies on a cut.
        qsizetype length = qMin(sliceChars, part.end - part.at);
        // A surrogate pair stays in one slice, so it converts to UTF-8 whole.
        if (part.at + length < part.end && part.text[part.at + length - 1].isHighSurrogate())
            ++length;
        const QStringView slice = QStringView(part.text).sliced(part.at, length);
        // What follows the cut decides about the slice's last character: a final "[" with "b]" in
        // the rest still gets its break, and a final "&" is escaped when a letter comes next.
        const QStringView rest =
            QStringView(part.text).sliced(part.at + length, part.end - part.at - length);
        switch (part.escape) {
        case Escape::Html:
            piece += htmlEscape(slice.toString()).toUtf8();
            break;
        case Escape::Content:
            piece += htmlContentEscape(slice, rest.isEmpty() ? QChar() : rest.front()).toUtf8();
            break;
        case Escape::BBCode:
            // Breaks go in first, on the raw text, then the result is HTML-escaped. The leading ::
            // picks the free function over the member of the same name.
            piece += htmlEscape(::bbcodeText(slice, rest)).toUtf8();
            break;
        }
        part.at += length;
        if (part.at == part.end)
            m_parts.pop_front();
    }
    return piece;
}
