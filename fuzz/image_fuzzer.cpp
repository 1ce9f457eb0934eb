// SPDX-License-Identifier: MIT
// The upload's image check on any bytes: besides the sanitizers, libFuzzer's own limits on time
// and memory per input stand for the check's bounds.
#include "server/images/imagecheck.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    checkImage(QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}
