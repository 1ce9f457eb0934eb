// SPDX-License-Identifier: MIT
#include "timestamp.h"

#include <cmath>

QString timestampText(float seconds)
{
    // Only the time of day is shown, so reducing to one day first keeps any finite input in range.
    const double rounded = std::floor(std::fabs(double(seconds)) + 0.5);
    const int n = int(std::fmod(rounded, 86400.0));
    return QString::asprintf("%02d:%02d:%02d", n / 3600, n / 60 % 60, n % 60);
}
