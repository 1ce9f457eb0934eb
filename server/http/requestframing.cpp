// SPDX-License-Identifier: MIT
#include "server/http/requestframing.h"

#include "server/http/hexdigit.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

// Judges a request by its target and headers alone, before any of its body is read. headRefusal
// and planBody gather the lines of a header through valuesOf, which matches names with
// sameFieldName whatever their case, and both report a status to refuse with, or 0 to go on.
// planBody also settles where the body ends, so that one request has one reading. decodeTargetPart
// and originPath work on the target's text. No state is shared, so the calls can come in any
// order.
std::string lowerTrimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    std::string out = text.substr(first, last - first + 1);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// A Content-Length value: decimal digits only, and no more than fit in 64 bits.
bool parseLength(const std::string &text, std::uint64_t *length)
{
    const std::string value = lowerTrimmed(text);
    // Nineteen digits reach at most 9999999999999999999, below 2^64, so stoull cannot throw; a
    // 20-digit value is refused even if it would fit.
    if (value.empty() || value.size() > 19)
        return false;
    // stoull alone would take "+5", "-1" or the leading 5 of "5, 5"; the digit test rules these
    // out first.
    if (!std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    *length = std::stoull(value);
    return true;
}

// The values of every line of the header `name`.
std::vector<std::string> valuesOf(const HttpFields &headers, std::string_view name)
{
    std::vector<std::string> values;
    for (const auto &[key, value] : headers) {
        if (sameFieldName(key, name))
            values.push_back(value);
    }
    return values;
}

} // namespace

bool sameFieldName(std::string_view a, std::string_view b)
{
    // Given both ends, std::equal finds names of different length unequal instead of reading past
    // the shorter. The casts matter because tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::string> decodeTargetPart(std::string_view raw)
{
    std::string decoded;
    decoded.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied literally. "%41"
        // gives 4 * 16 + 1 = 65, an "A".
        const int high = raw[i] == '%' && i + 2 < raw.size() ? hexDigitValue(raw[i + 1]) : -1;
        const int low = high >= 0 ? hexDigitValue(raw[i + 2]) : -1;
        if (low < 0) {
            decoded += raw[i];
            continue;
        }
        const char byte = char(high * 16 + low);
        if (byte == '\0')
            return std::nullopt;
        decoded += byte;
        // With the loop's own increment this skips the whole escape. Decoded bytes are not scanned
        // again: "%2541" becomes "%41", not "A".
        i += 2;
    }
    return decoded;
}

std::string_view originPath(std::string_view target)
{
    const std::size_t scheme = target.find("://");
    // A leading slash settles it first, so a path that merely contains "://" further on stays
    // whole.
    if (target.empty() || target.front() == '/' || scheme == std::string_view::npos)
        return target;
    const std::string_view name = target.substr(0, scheme);
    const bool isHttp = sameFieldName(name, "http") || sameFieldName(name, "https");
    if (!isHttp)
        return target;
    const std::size_t path = target.find('/', scheme + 3);
    return path == std::string_view::npos ? std::string_view("/") : target.substr(path);
}

bool requiresHost(std::string_view version)
{
    constexpr std::string_view prefix = "HTTP/1.";
    if (version.size() <= prefix.size() || version.substr(0, prefix.size()) != prefix)
        return false;
    const std::string_view minor = version.substr(prefix.size());
    // "HTTP/1.1" and "HTTP/1.10" qualify; "HTTP/1.0" and "HTTP/1.00" do not, having only zeros,
    // nor does "HTTP/1.1x".
    return std::all_of(minor.begin(), minor.end(),
                       [](unsigned char c) { return std::isdigit(c); }) &&
           minor.find_first_not_of('0') != std::string_view::npos;
}

int headRefusal(std::string_view version, const HttpFields &headers)
{
    // Repeated Host lines are refused like a missing one, even when they agree.
    if (requiresHost(version) && valuesOf(headers, "Host").size() != 1)
        return 400;
    const auto isControl = [](unsigned char c) {
        return c < 0x20 || c == 0x7f;
    };
    for (const auto &[name, value] : headers) {
        if (std::any_of(name.begin(), name.end(), isControl) ||
            std::any_of(value.begin(), value.end(),
                        [&](unsigned char c) { return c != '\t' && isControl(c); }))
            return 400;
    }
    return 0;
}

BodyPlan planBody(const HttpFields &headers, std::uint64_t maxBody)
{
    // Checked before the framing, so a compressed body gets 415 even if its lengths are also
    // wrong.
    for (const std::string &encoding : valuesOf(headers, "Content-Encoding")) {
        const std::string value = lowerTrimmed(encoding);
        if (!value.empty() && value != "identity")
            return {415};
    }

    const std::vector<std::string> lengths = valuesOf(headers, "Content-Length");
    const std::vector<std::string> codings = valuesOf(headers, "Transfer-Encoding");
    // Two equal Content-Length lines are refused as well; a body's end must be stated exactly
    // once.
    if (lengths.size() > 1 || codings.size() > 1 || (lengths.size() == 1 && codings.size() == 1))
        return {400};
    if (codings.size() == 1) {
        // The whole value is compared, so "gzip, chunked" gets 501.
        if (lowerTrimmed(codings.front()) != "chunked")
            return {501};
        // A chunked body declares no size, so maxBody plays no part in this plan.
        return {0, BodyFraming::Chunked};
    }
    if (lengths.empty())
        return {};
    std::uint64_t length = 0;
    if (!parseLength(lengths.front(), &length))
        return {400};
    if (length > maxBody)
        return {413};
    // A declared length of 0 gives the same plan as no length at all.
    if (length == 0)
        return {};
    return {0, BodyFraming::Length, length};
}
