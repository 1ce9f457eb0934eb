// SPDX-License-Identifier: MIT
#include "server/http/requestlog.h"

namespace {

// Builds one log line per request, passing the client's own text through printable so that a space
// or newline in it cannot pass for a separator.
QByteArray printable(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A backslash is escaped too, as \x5c, so that a literal "\x20" sent by a client differs
        // from an escaped space.
        if (byte > 0x20 && byte < 0x7f && byte != '\\')
            out += c;
        else
            out += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
    }
    return out;
}

} // namespace

QByteArray requestLogLine(const QDateTime &when, const QByteArray &method, const QByteArray &path,
                          int status, qint64 bytes,
                          std::optional<std::chrono::microseconds> elapsed,
                          const QByteArray &pageId, bool cut)
{
    // Microseconds become milliseconds with one decimal: 1234 gives "1.2ms".
    const QByteArray time =
        elapsed ? QByteArray::number(double(elapsed->count()) / 1000.0, 'f', 1) + "ms" : "-";
    const QByteArray page = pageId.isEmpty() ? QByteArray() : " id=" + printable(pageId);
    return when.toUTC().toString(Qt::ISODateWithMs).toLatin1() + ' ' + printable(method) + ' ' +
           printable(path) + ' ' + QByteArray::number(status) + ' ' + QByteArray::number(bytes) +
           ' ' + time + (cut ? " cut" : "") + page + '\n';
}
