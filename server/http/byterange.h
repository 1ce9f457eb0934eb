// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// What to send of a file of `size` bytes for a request's Range header.
struct RangeChoice
{
    enum Kind
    {
        Whole,         // 200 with the whole file
        Part,          // 206 with bytes first .. first + length - 1
        Unsatisfiable, // 416: the one range asked for starts past the end
    };
    Kind kind = Whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// One byte range is honoured; a header that asks for several ranges, names another unit or is
// malformed is ignored and the whole file is sent, as HTTP lets a server do. This is what keeps
// a request for thousands of overlapping parts from costing more than one for the whole file.
RangeChoice chooseRange(std::optional<std::string_view> header, std::uint64_t size);
