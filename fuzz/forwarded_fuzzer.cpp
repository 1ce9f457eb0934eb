// SPDX-License-Identifier: MIT
// The client a trusted front names, on any header lines (one per line of the input, the first
// line X-Real-IP): besides the sanitizers, the lines must read as one list, so the same items
// joined into one line must name the same client.
#include "server/clients/clientaddress.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayList lines =
        QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)).split('\n');
    const QByteArray realIp = lines.first();
    const QByteArrayList forwardedFor = lines.mid(1);
    static const QList<TrustedProxy> trusted{*parseTrustedProxy(QStringLiteral("127.0.0.1")),
                                             *parseTrustedProxy(QStringLiteral("10.0.0.0/8")),
                                             *parseTrustedProxy(QStringLiteral("fd00::/8"))};
    const RequestClient client =
        requestClient(QStringLiteral("127.0.0.1"), forwardedFor, realIp, trusted);
    const RequestClient joined =
        requestClient(QStringLiteral("127.0.0.1"), {forwardedFor.join(',')}, realIp, trusted);
    if (client.key.isEmpty() || client.key != joined.key || client.unreadable != joined.unreadable)
        std::abort();
    return 0;
}
