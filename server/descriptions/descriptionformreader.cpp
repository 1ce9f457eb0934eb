// SPDX-License-Identifier: MIT
#include "server/descriptions/descriptionformreader.h"

#include "server/serverlimits.h"

#include <QString>

namespace {

// The fields in the order FormReader is given them; an id is 32 hex digits.
enum Field : size_t
{
    // The values serve as indexes into the list of descriptionFields(), so both must keep the same
    // order.
    Reports,
    SheetLinks,
    FileName,
    ScreenshotLinks,
    Id
};

// Each entry is a field's name and its cap in bytes; its position is its Field value, so "fn" at
// position 2 is read as FileName.
std::vector<FormField> descriptionFields()
{
    return {{"mi", limits::maxReportsBytes},
            {"th", limits::maxSheetLinksBytes},
            {"fn", limits::maxFileNameBytes},
            {"sc", limits::maxScreenshotLinksBytes},
            {"id", 32}};
}

} // namespace

DescriptionFormReader::DescriptionFormReader() : m_form(descriptionFields()) {}

bool DescriptionFormReader::tooLarge() const
{
    // The id is left out: finish() treats an overlong id as malformed, not as too large.
    return m_form.overCap(Reports) || m_form.overCap(SheetLinks) || m_form.overCap(FileName) ||
           m_form.overCap(ScreenshotLinks);
}

std::optional<Description> DescriptionFormReader::finish()
{
    m_form.finish();
    Description description;
    description.id = QString::fromUtf8(m_form.takeValue(Id));
    // The cap is checked as well as the form, because an id of 40 hex digits cut to its first 32
    // would look valid.
    if (m_form.overCap(Id) || !isValidId(description.id))
        return std::nullopt;
    description.mi = QString::fromUtf8(m_form.takeValue(Reports));
    description.th = QString::fromUtf8(m_form.takeValue(SheetLinks));
    description.fn = QString::fromUtf8(m_form.takeValue(FileName));
    description.sc = QString::fromUtf8(m_form.takeValue(ScreenshotLinks));
    return description;
}

std::optional<Description> descriptionFromForm(const QByteArray &body)
{
    DescriptionFormReader reader;
    reader.feed(std::string_view(body.constData(), size_t(body.size())));
    // Asked separately because finish() looks only at the id's cap and would return the other
    // values cut short.
    if (reader.tooLarge())
        return std::nullopt;
    return reader.finish();
}
