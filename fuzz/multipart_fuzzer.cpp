// SPDX-License-Identifier: MIT
// An upload form on any bytes: they are the body of a POST /up.php, written into one end of a
// socket pair whose other end is handed to the running service as a client it accepted, so the
// engine, the form reader and the upload route read them as they would from a client. Besides
// the sanitizers, every input must get a reply.
#include "fuzzservice.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static FuzzedService service;
    // The whole request waits in the socket's buffer until the service reads it.
    if (size > 64 * 1024)
        return 0;
    std::string request = "POST /up.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Content-Type: multipart/form-data; boundary=" +
                          std::string(FuzzedService::boundary) +
                          "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    request.append(reinterpret_cast<const char *>(data), size);
    if (service.exchange(request, false).rfind("HTTP/1.1 ", 0) != 0)
        std::abort();
    return 0;
}
