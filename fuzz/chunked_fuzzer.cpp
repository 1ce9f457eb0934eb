// SPDX-License-Identifier: MIT
// A chunked upload on any bytes: they follow the head of a POST /up.php with
// "Transfer-Encoding: chunked", so the engine's chunk decoding, the body counting against the
// largest body and the form reader see them as they would from a client. Besides the
// sanitizers, the service must end every such exchange, and keep no image over the limit.
#include "fuzzservice.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static FuzzedService service;
    if (size > 64 * 1024)
        return 0;
    std::string request = "POST /up.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: multipart/form-data; boundary=" +
                          std::string(FuzzedService::boundary) +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n";
    request.append(reinterpret_cast<const char *>(data), size);
    const std::string reply = service.exchange(request, true);
    if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0)
        std::abort();
    if (service.largestStoredImage() > FuzzedService::maxBody)
        std::abort();
    return 0;
}
