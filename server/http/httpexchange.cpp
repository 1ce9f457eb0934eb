// SPDX-License-Identifier: MIT
#include "server/http/httpexchange.h"

namespace {

// The value is copied out, so it outlives the fields; a name present with an empty value gives an
// empty string, not nullopt.
std::optional<std::string> firstValue(const HttpFields &fields, std::string_view name, bool anyCase)
{
    for (const auto &[key, value] : fields) {
        if (anyCase ? sameFieldName(key, name) : key == name)
            return value;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const
{
    return firstValue(headers, name, true);
}

std::optional<std::string> HttpRequest::queryValue(std::string_view name) const
{
    // Argument names match exactly, unlike header names: "Page" does not find "page".
    return firstValue(query, name, false);
}
