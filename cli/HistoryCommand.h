// SPDX-License-Identifier: Apache-2.0
#pragma once
// `history [--json] [-n N] [--device BUS:DEV]`: the last jobs of the history, oldest first.

#include "cli/Printer.h"

#include <optional>
#include <string>

// tarvel-cli's exit status: 0 also when the history holds no job (said on stderr). With `json` the
// records go out as the printer prints a job's record, as they are kept.
int HistoryCommand(bool json, bool utc, const std::optional<std::string>& count,
    const std::optional<std::string>& device, const Printer& printer);
