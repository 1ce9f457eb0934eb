// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A time as an HTTP-date in the preferred form (IMF-fixdate), e.g.
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::int64_t secondsSinceEpoch);

// The seconds since the epoch of an IMF-fixdate, or nothing for anything else; a request with an
// older date form then gets the whole reply, which is always right.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// Whether an If-None-Match value lists this entity tag ("*" lists every one). The comparison is
// weak, as for If-None-Match: W/"x" matches "x".
bool noneMatchHits(std::string_view ifNoneMatch, std::string_view entityTag);

// Whether a reply with this entity tag and modification time is 304 Not Modified for a GET or
// HEAD with these headers: If-None-Match decides when present, otherwise If-Modified-Since.
bool isNotModified(const std::optional<std::string> &ifNoneMatch,
                   const std::optional<std::string> &ifModifiedSince, std::string_view entityTag,
                   std::int64_t modified);
