// SPDX-License-Identifier: Apache-2.0
#pragma once
// `history [--json] [--utc] [-n N] [--device BUS:DEV | --serial TEXT | --port PATH]`: the last
// jobs of the history, oldest first.

#include "cli/Printer.h"
#include "usb/SplicerIdentity.h"

#include <optional>
#include <string>

// tarvel-cli's exit status: 0 also when the history holds no job (said on stderr). With `json` the
// records go out as the printer prints a job's record, as they are kept. With `choice` only the
// jobs of the splicer it names: a serial or port matches records that keep one.
int HistoryCommand(bool json, bool utc, const std::optional<std::string>& count,
    const std::optional<SplicerChoice>& choice, const Printer& printer);
