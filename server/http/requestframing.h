// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Header lines or query arguments, in the order they came, repeats kept.
using HttpFields = std::vector<std::pair<std::string, std::string>>;

// Whether two field names are the same, whatever their case.
bool sameFieldName(std::string_view a, std::string_view b);

// A part of a request target (its path, a query argument's name or value) with its
// percent-escapes decoded, or nothing when one stands for a NUL byte (%00): the text would be cut
// short wherever it is used as a C string, so "/i/NAME.png%00.html" would name NAME.png. Such a
// request gets 400. An escape that is not one ("%zz", a lone "%") stays as it is.
std::optional<std::string> decodeTargetPart(std::string_view raw);

// The path of a target in absolute form ("http://host:port/path"), which a server must accept
// as it accepts the path alone; "/" when the target names no path. Any other target as it is.
std::string_view originPath(std::string_view target);

// Whether a request of this version must carry exactly one Host: HTTP/1.1, and any later
// HTTP/1.x, which is answered as 1.1.
bool requiresHost(std::string_view version);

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
