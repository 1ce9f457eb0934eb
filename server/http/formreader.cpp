// SPDX-License-Identifier: MIT
#include "server/http/formreader.h"

#include "server/http/hexdigit.h"

#include <algorithm>
#include <utility>

// Decodes a form body one character at a time, so a key, value or escape may be split between
// pieces. take() handles separators and escapes, put() stores decoded bytes in the current key or
// wanted value, and endKey() picks the slot for what follows. Call finish() after the last feed(),
// or the last pair may stay incomplete. The field keys are views, so their text must outlive the
// reader.
FormReader::FormReader(std::vector<FormField> fields)
    : m_fields(std::move(fields)), m_slots(m_fields.size())
{
    for (const FormField &field : m_fields)
        m_longestKey = std::max(m_longestKey, qsizetype(field.key.size()));
}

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
                // Goes to put() and not take(), so a decoded "%26" is a plain "&" in the text and
                // does not end the pair.
                put(char(hexDigitValue(m_escape[1]) * 16 + hexDigitValue(m_escape[2])));
                m_escape.clear();
            }
            return;
        }
        // Not an escape after all: the "%" and what followed it stay as they were.
        const QByteArray literal = m_escape;
        m_escape.clear();
        // For "%4G" this puts "%4", and the "G" is then handled below as an ordinary character.
        for (const char kept : literal)
            put(kept);
    }
    if (c == '&') {
        endPair();
    } else if (c == '=' && m_part == Part::Key) {
        // Only the first "=" of a pair splits it; later ones belong to the value.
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
        // A key longer than every wanted one needs no more than a flag.
        if (m_key.size() < m_longestKey)
            m_key += decoded;
        else
            m_keyTooLong = true;
        return;
    }
    if (m_target < 0)
        return;
    Slot &slot = m_slots[size_t(m_target)];
    // A value of exactly `cap` bytes is not over; the next byte sets the flag.
    if (slot.value.size() < m_fields[size_t(m_target)].cap)
        slot.value += decoded;
    else
        slot.overCap = true;
}

void FormReader::endKey()
{
    // -1 makes put() drop the value: the key is unwanted, too long or already seen.
    m_target = -1;
    for (size_t field = 0; field < m_fields.size() && !m_keyTooLong; ++field) {
        if (std::string_view(m_key.constData(), size_t(m_key.size())) == m_fields[field].key &&
            !m_slots[field].seen) {
            m_slots[field].seen = true;
            m_target = int(field);
        }
    }
}

void FormReader::endPair()
{
    // Reached with an open escape when the body ends inside one, as in "a=5%"; the "%" is kept.
    if (!m_escape.isEmpty()) {
        const QByteArray literal = m_escape;
        m_escape.clear();
        for (const char kept : literal)
            put(kept);
    }
    // A pair without "=" still marks its field as seen, so a later one with a value is ignored.
    if (m_part == Part::Key)
        endKey();
    m_part = Part::Key;
    m_key.clear();
    m_keyTooLong = false;
    m_target = -1;
}

void FormReader::finish()
{
    endPair();
}

QByteArray FormReader::takeValue(size_t field)
{
    // Moves the value out, so a second call for the field gives an empty one.
    return std::exchange(m_slots[field].value, {});
}
