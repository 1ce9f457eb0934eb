// SPDX-License-Identifier: MIT
#include "server/pages/pagewriter.h"

#include "server/pages/html.h"

namespace {

constexpr qsizetype pieceBytes = 64 * 1024;
constexpr qsizetype sliceChars = 16 * 1024;

} // namespace

void PageWriter::markup(const QString &html)
{
    append(html.toUtf8());
}

void PageWriter::text(const QString &value)
{
    for (qsizetype at = 0; at < value.size();) {
        qsizetype length = qMin(sliceChars, value.size() - at);
        // A surrogate pair stays in one slice, so it converts to UTF-8 whole.
        if (at + length < value.size() && value[at + length - 1].isHighSurrogate())
            ++length;
        append(htmlEscape(value.sliced(at, length)).toUtf8());
        at += length;
    }
}

bool PageWriter::finish()
{
    if (m_ok && !m_buffer.isEmpty())
        m_ok = m_sink(m_buffer);
    m_buffer.clear();
    return m_ok;
}

void PageWriter::append(const QByteArray &utf8)
{
    if (!m_ok)
        return;
    m_buffer += utf8;
    if (m_buffer.size() < pieceBytes)
        return;
    m_ok = m_sink(m_buffer);
    m_buffer.clear();
}
