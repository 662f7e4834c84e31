// SPDX-License-Identifier: Apache-2.0
#include "usb/TransferPace.h"

#include <cstdio>

std::optional<TransferPace> PaceOf(uint64_t done, uint64_t total, uint64_t blockBytes, double elapsedSeconds)
{
    if (elapsedSeconds <= 0 || done == 0)
        return std::nullopt;
    // Unsigned subtraction would wrap if more were done than the total, so that case leaves 0.
    const uint64_t left = total > done ? total - done : 0;
    // With 100 of 400 blocks done in 2 s, 300 are left: 2 * 300 / 100 = 6 s.
    return TransferPace{double(done * blockBytes) / elapsedSeconds, elapsedSeconds * double(left) / double(done)};
}

std::string MinutesSeconds(double seconds)
{
    // Rounding before the split carries into the minutes: 59.6 becomes 60, shown as "1:00".
    const long whole = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}
