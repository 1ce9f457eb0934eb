// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/descriptionform.h"

#include <QByteArray>
#include <array>
#include <optional>
#include <string_view>

// Reads an application/x-www-form-urlencoded body piece by piece as it arrives, keeping only the
// values of mi, th, fn, sc and id: time is linear in the body and memory proportional to those
// five values, whatever else the body holds. Keys and values are percent-decoded ("+" is a
// space, a "%" without two hex digits after it stays as it is); a key given more than once keeps
// its first value; a pair without "=" has an empty value.
class FormReader
{
public:
    void feed(std::string_view piece);

    // Whether mi, th, fn or sc passed its cap (serverlimits.h); the rest of such a value is
    // dropped.
    bool tooLarge() const { return m_tooLarge; }

    // Ends the body and returns its description, or nothing when its id is missing or malformed.
    std::optional<Description> finish();

private:
    enum class Part
    {
        Key,
        Value
    };

    void take(char c);
    void put(char decoded);
    void endKey();
    void endPair();

    Part m_part = Part::Key;
    QByteArray m_key;
    bool m_keyTooLong = false;
    int m_target = -1;
    QByteArray m_escape;
    std::array<QByteArray, 5> m_values;
    std::array<bool, 5> m_seen{};
    bool m_tooLarge = false;
    bool m_idTooLong = false;
};

// The description carried by a whole form body, as FormReader reads it; nothing when its id is
// missing or malformed or a value is over its cap.
std::optional<Description> descriptionFromForm(const QByteArray &body);
