// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <chrono>
#include <optional>

// One log line of a request: when it was answered (ISO 8601, UTC, milliseconds), method, path,
// status, reply bytes, time taken and, when the request names a page, "id=" and its id. Every
// byte of method, path and id outside printable ASCII is written as \xNN so that a client cannot
// forge lines. The time taken is "-" for a request refused before it was routed. A reply cut short
// (the client left or stalled) has "cut" after the time, and its bytes are those sent.
QByteArray requestLogLine(const QDateTime &when, const QByteArray &method, const QByteArray &path,
                          int status, qint64 bytes,
                          std::optional<std::chrono::microseconds> elapsed,
                          const QByteArray &pageId = {}, bool cut = false);
