// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <chrono>
#include <optional>

// One log line of a request: method, path, status, reply bytes and time taken, with every byte
// of method and path outside printable ASCII written as \xNN so that a client cannot forge lines.
// The time is "-" for a request refused before it was routed.
QByteArray requestLogLine(const QByteArray &method, const QByteArray &path, int status,
                          qint64 bytes, std::optional<std::chrono::microseconds> elapsed);
