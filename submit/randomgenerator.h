// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// The run's 32-bit linear congruential generator; every draw is 0..32767.
class RandomGenerator
{
public:
    explicit RandomGenerator(std::uint32_t seed) : state(seed) {}

    int draw()
    {
        state = state * 214013u + 2531011u;
        return static_cast<int>((state >> 16) & 0x7FFF);
    }

private:
    std::uint32_t state;
};
