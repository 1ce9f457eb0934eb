// SPDX-License-Identifier: MIT
#include "server/http/formreader.h"

#include "server/http/hexdigit.h"
#include "server/serverlimits.h"

#include <utility>

namespace {

// The five keys in the order of FormReader's slots.
constexpr std::array<std::string_view, 5> keys{"mi", "th", "fn", "sc", "id"};
constexpr int idSlot = 4;
constexpr std::array<qsizetype, 5> caps{limits::maxReportsBytes, limits::maxSheetLinksBytes,
                                        limits::maxFileNameBytes, limits::maxScreenshotLinksBytes,
                                        32};

} // namespace

void FormReader::feed(std::string_view piece)
{
    for (const char c : piece)
        take(c);
}

void FormReader::take(char c)
{
    if (!m_escape.isEmpty()) {
        if (hexDigitValue(c) >= 0) {
            m_escape += c;
            if (m_escape.size() == 3) {
                put(char(hexDigitValue(m_escape[1]) * 16 + hexDigitValue(m_escape[2])));
                m_escape.clear();
            }
            return;
        }
        // Not an escape after all: the "%" and what followed it stay as they were.
        const QByteArray literal = m_escape;
        m_escape.clear();
        for (const char kept : literal)
            put(kept);
    }
    if (c == '&') {
        endPair();
    } else if (c == '=' && m_part == Part::Key) {
        endKey();
        m_part = Part::Value;
    } else if (c == '%') {
        m_escape = "%";
    } else {
        put(c == '+' ? ' ' : c);
    }
}

void FormReader::put(char decoded)
{
    if (m_part == Part::Key) {
        // No wanted key is longer than two bytes, so a longer one needs no more than a flag.
        if (m_key.size() < 2)
            m_key += decoded;
        else
            m_keyTooLong = true;
        return;
    }
    if (m_target < 0)
        return;
    QByteArray &value = m_values[size_t(m_target)];
    if (value.size() < caps[size_t(m_target)]) {
        value += decoded;
    } else if (m_target == idSlot) {
        m_idTooLong = true;
    } else {
        m_tooLarge = true;
    }
}

void FormReader::endKey()
{
    m_target = -1;
    for (size_t slot = 0; slot < keys.size() && !m_keyTooLong; ++slot) {
        if (std::string_view(m_key.constData(), size_t(m_key.size())) == keys[slot] &&
            !m_seen[slot]) {
            m_seen[slot] = true;
            m_target = int(slot);
        }
    }
}

void FormReader::endPair()
{
    if (!m_escape.isEmpty()) {
        const QByteArray literal = m_escape;
        m_escape.clear();
        for (const char kept : literal)
            put(kept);
    }
    if (m_part == Part::Key)
        endKey();
    m_part = Part::Key;
    m_key.clear();
    m_keyTooLong = false;
    m_target = -1;
}

std::optional<Description> FormReader::finish()
{
    endPair();
    Description description;
    description.id = QString::fromUtf8(m_values[idSlot]);
    if (m_idTooLong || !isValidId(description.id))
        return std::nullopt;
    description.mi = QString::fromUtf8(std::exchange(m_values[0], {}));
    description.th = QString::fromUtf8(std::exchange(m_values[1], {}));
    description.fn = QString::fromUtf8(std::exchange(m_values[2], {}));
    description.sc = QString::fromUtf8(std::exchange(m_values[3], {}));
    return description;
}

std::optional<Description> descriptionFromForm(const QByteArray &body)
{
    FormReader reader;
    reader.feed(std::string_view(body.constData(), size_t(body.size())));
    if (reader.tooLarge())
        return std::nullopt;
    return reader.finish();
}
