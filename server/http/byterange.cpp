// SPDX-License-Identifier: MIT
#include "server/http/byterange.h"

#include "server/http/headertext.h"

#include <algorithm>
#include <charconv>

namespace {

// Decimal digits only; nothing for anything else, an empty text or a value past 64 bits.
std::optional<std::uint64_t> number(std::string_view text)
{
    std::uint64_t value = 0;
    // The emptiness test comes first, since front() on an empty view is undefined.
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without an error, so "12x" is caught only by
    // comparing `end`.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

RangeChoice chooseRange(std::optional<std::string_view> header, std::uint64_t size)
{
    if (!header)
        return {};
    std::string_view ranges = trimmed(*header);
    constexpr std::string_view unit = "bytes=";
    if (ranges.size() < unit.size() || ranges.substr(0, unit.size()) != unit)
        return {};
    ranges = trimmed(ranges.substr(unit.size()));
    const std::size_t dash = ranges.find('-');
    if (dash == std::string_view::npos || ranges.find(',') != std::string_view::npos)
        return {};
    const std::string_view from = trimmed(ranges.substr(0, dash));
    const std::string_view to = trimmed(ranges.substr(dash + 1));

    if (from.empty()) {
        // The last `to` bytes.
        const std::optional<std::uint64_t> suffix = number(to);
        // A lone "-" ends here too, as both of its sides are empty.
        if (!suffix)
            return {};
        if (*suffix == 0 || size == 0)
            return {RangeChoice::Unsatisfiable};
        // A suffix longer than the file is cut to it: "-500" of 200 bytes gives first 0 and length
        // 200.
        const std::uint64_t length = std::min(*suffix, size);
        return {RangeChoice::Part, size - length, length};
    }
    const std::optional<std::uint64_t> first = number(from);
    const std::optional<std::uint64_t> last = to.empty() ? std::optional(UINT64_MAX) : number(to);
    // A reversed range such as "9-5" counts as malformed, so it gets the whole file and not a 416.
    if (!first || !last || *last < *first)
        return {};
    // An empty file has no valid start, so returning here also keeps `size - 1` below from
    // wrapping.
    if (*first >= size)
        return {RangeChoice::Unsatisfiable};
    // Both ends are inclusive: "500-999" of 800 bytes gives end 799 and length 300. An open end,
    // held as UINT64_MAX, is cut here to the last byte.
    const std::uint64_t end = std::min(*last, size - 1);
    return {RangeChoice::Part, *first, end - *first + 1};
}
