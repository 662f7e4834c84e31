// SPDX-License-Identifier: Apache-2.0
#pragma once
// `history [-l|--long | --json | --export-journal] [--utc] [-n N] [--device BUS:DEV | --serial TEXT | --port
// PATH]`: the last jobs of the history, oldest first.

#include "cli/Printer.h"
#include "usb/SplicerIdentity.h"

#include <optional>
#include <string>

// A table for a person (fitted to a terminal's width, or its lines whole); the records as they are kept, as the printer
// prints a job's record; or the systemd journal's export format, which systemd-journal-remote imports (every job unless
// -n).
enum class HistoryOutput { Table, WholeTable, Json, JournalExport };

// tarvel-cli's exit status: 0 also when the history holds no job (said on stderr). With `choice`
// only the jobs of the splicer it names: a serial or port matches records that keep one.
int HistoryCommand(HistoryOutput output, bool utc, const std::optional<std::string>& count,
    const std::optional<SplicerChoice>& choice, const Printer& printer);
