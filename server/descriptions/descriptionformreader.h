// SPDX-License-Identifier: MIT
#pragma once

#include "server/descriptions/descriptionform.h"
#include "server/http/formreader.h"

#include <QByteArray>
#include <optional>
#include <string_view>

// Reads the form the tool posts a description with, piece by piece as it arrives, keeping only
// the values of mi, th, fn, sc and id, each within its cap (serverlimits.h).
class DescriptionFormReader
{
public:
    DescriptionFormReader();

    void feed(std::string_view piece) { m_form.feed(piece); }

    // Whether mi, th, fn or sc passed its cap; the rest of such a value is dropped.
    bool tooLarge() const;

    // Ends the body and returns its description, or nothing when its id is missing or malformed.
    std::optional<Description> finish();

private:
    FormReader m_form;
};

// The description carried by a whole form body, as DescriptionFormReader reads it; nothing when
// its id is missing or malformed or a value is over its cap.
std::optional<Description> descriptionFromForm(const QByteArray &body);
