// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Header lines or query arguments, in the order they came, repeats kept.
using HttpFields = std::vector<std::pair<std::string, std::string>>;

// Whether two field names are the same, whatever their case.
bool sameFieldName(std::string_view a, std::string_view b);

// 400 for a head the engine lets through but HTTP does not: an HTTP/1.1 request without Host,
// or a header whose name or value holds a control byte (a tab in a value aside), which could
// split a line where it is logged or passed on; else 0.
int headRefusal(std::string_view version, const HttpFields &headers);

// How a request's body is framed, decided from its headers before a byte of it is read.
enum class BodyFraming
{
    None,    // no body: a request without a length or chunked framing carries none
    Length,  // Content-Length bytes
    Chunked, // Transfer-Encoding: chunked
};

struct BodyPlan
{
    int refusal = 0; // the status the request is refused with, or 0
    BodyFraming framing = BodyFraming::None;
    std::uint64_t length = 0; // for BodyFraming::Length
};

// The body of a request with these headers: refused with 415 when it is compressed (the
// service never inflates what a client sends), 413 when its declared length is over maxBody,
// 501 for a transfer coding other than chunked, 400 when its framing is ambiguous.
BodyPlan planBody(const HttpFields &headers, std::uint64_t maxBody);
