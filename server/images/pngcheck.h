// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>

// Whether the bytes are exactly one complete PNG within the image limits: every row decoded
// (one row in memory at a time), every critical chunk intact, nothing after IEND.
bool isWholePng(const QByteArray &bytes);
