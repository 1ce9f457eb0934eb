// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <string_view>
#include <vector>

// A key of a form that FormReader keeps, and how many decoded bytes of its value it keeps.
struct FormField
{
    std::string_view key;
    qsizetype cap = 0;
};

// Reads an application/x-www-form-urlencoded body piece by piece as it arrives, keeping only the
// values of the fields it is given: time is linear in the body and memory proportional to those
// values, whatever else the body holds. Keys and values are percent-decoded ("+" is a space, a
// "%" without two hex digits after it stays as it is); a key given more than once keeps its first
// value; a pair without "=" has an empty value.
class FormReader
{
public:
    explicit FormReader(std::vector<FormField> fields);

    void feed(std::string_view piece);

    // Ends the body: its last pair is read.
    void finish();

    // Whether the value of the field (its place in the list given) passed its cap; the rest of
    // such a value is dropped.
    bool overCap(size_t field) const { return m_slots[field].overCap; }

    // The field's value as far as it was kept; empty when the body did not give it.
    QByteArray takeValue(size_t field);

private:
    enum class Part
    {
        Key,
        Value
    };
    struct Slot
    {
        QByteArray value;
        bool seen = false;
        bool overCap = false;
    };

    void take(char c);
    void put(char decoded);
    void endKey();
    void endPair();

    std::vector<FormField> m_fields;
    std::vector<Slot> m_slots;
    qsizetype m_longestKey = 0;
    Part m_part = Part::Key;
    QByteArray m_key;
    bool m_keyTooLong = false;
    int m_target = -1;
    QByteArray m_escape;
};
