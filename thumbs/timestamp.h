// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// Seconds as "hh:mm:ss": sign dropped, rounded half up, hours wrapping at 24.
QString timestampText(float seconds);
