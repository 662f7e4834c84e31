// SPDX-License-Identifier: Apache-2.0
#pragma once
// `history [--json] [-n N] [--device BUS:DEV]`: the last jobs of the history, oldest first.

#include <optional>
#include <string>
#include <string_view>

// tarvel-cli's exit status: 0 also when the history holds no job (said on stderr).
int HistoryCommand(
    bool json, bool utc, const std::optional<std::string>& count, const std::optional<std::string>& device);

// A record as the history keeps it, on stdout as a line of its own: `history --json` and the
// jobs' --json print their records alike.
void PutOutRecord(std::string_view line);
