// SPDX-License-Identifier: MIT
// A request target and conditional headers from any bytes: the target's decoding (never a NUL
// let through, an absolute form cut to its path) and the date and entity-tag parsers, directly
// and behind the service's connection handling, as a GET of an image would meet them.
#include "fuzzservice.h"
#include "server/http/conditional.h"
#include "server/http/requestframing.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static FuzzedService service;
    if (size > 16 * 1024)
        return 0;
    const std::string bytes(reinterpret_cast<const char *>(data), size);

    // The engine hands over targets as C strings: a NUL can only come from an escape.
    const std::optional<std::string> decoded = decodeTargetPart(bytes);
    const bool rawNul = bytes.find('\0') != std::string::npos;
    if (decoded &&
        ((!rawNul && decoded->find('\0') != std::string::npos) || decoded->size() > bytes.size()))
        std::abort();
    if (bytes.find("%00") != std::string::npos && decoded)
        std::abort();
    const std::string_view path = originPath(bytes);
    if (bytes.find(path) == std::string::npos && path != "/")
        std::abort();
    if (const std::optional<std::int64_t> time = parseHttpDate(bytes)) {
        if (parseHttpDate(httpDate(*time)) != time)
            std::abort();
    }
    noneMatchHits(bytes, "\"a.png\"");

    // The same bytes as the target and as the conditions of a request for an image.
    const std::string line = bytes.substr(0, bytes.find_first_of("\r\n "));
    const std::string reply = service.exchange(
        "GET /i/" + line + " HTTP/1.1\r\nHost: x\r\n" + "If-None-Match: " + line + "\r\n" +
            "If-Modified-Since: " + line + "\r\nConnection: close\r\n\r\n",
        false);
    if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0)
        std::abort();
    return 0;
}
