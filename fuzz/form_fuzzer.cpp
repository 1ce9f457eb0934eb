// SPDX-License-Identifier: MIT
// The description form reader on any bytes, fed whole and in two pieces split where the input's
// first byte says: besides the sanitizers, the description read must not depend on how the body
// arrives.
#include "server/descriptions/descriptionformreader.h"

#include <cstdint>
#include <cstdlib>

namespace {

std::optional<Description> readInPieces(std::string_view body, std::size_t split)
{
    DescriptionFormReader reader;
    reader.feed(body.substr(0, split));
    reader.feed(body.substr(std::min(split, body.size())));
    if (reader.tooLarge())
        return std::nullopt;
    return reader.finish();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view body(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::optional<Description> whole =
        descriptionFromForm(QByteArray(body.data(), qsizetype(body.size())));
    if (whole != readInPieces(body, data[0] % size))
        std::abort();
    return 0;
}
