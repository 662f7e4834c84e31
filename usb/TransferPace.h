// SPDX-License-Identifier: Apache-2.0
#pragma once
// How fast a transfer goes and how long it still takes, for every progress display: the rate is
// the average since the transfer began, which a single slow attempt barely moves.

#include <cstdint>
#include <optional>
#include <string>

struct TransferPace {
    double bytesPerSecond = 0;
    double secondsLeft = 0;
};

// Nothing until a block has gone and time has passed.
std::optional<TransferPace> PaceOf(uint64_t done, uint64_t total, uint64_t blockBytes, double elapsedSeconds);

// "0:07", "12:30": minutes and seconds, rounded.
std::string MinutesSeconds(double seconds);
