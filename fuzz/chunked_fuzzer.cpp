// SPDX-License-Identifier: MIT
// The chunked body meter on any bytes, split at a point the input's first byte chooses: besides
// the sanitizers, the verdict and the payload counted must not depend on how the bytes arrive,
// and the payload never passes the limit.
#include "server/http/requestframing.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t split = data[0] % size;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    const std::size_t length = size - 1;

    ChunkedBodyMeter whole(4096);
    whole.feed(bytes, length);
    ChunkedBodyMeter pieces(4096);
    pieces.feed(bytes, std::min(split, length));
    if (split < length)
        pieces.feed(bytes + split, length - split);
    if (whole.verdict() != pieces.verdict() || whole.payload() != pieces.payload())
        std::abort();
    if (whole.payload() > 4096)
        std::abort();
    return 0;
}
