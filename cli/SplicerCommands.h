// SPDX-License-Identifier: Apache-2.0
#pragma once
// `update`, `read-frame` and `station`: the jobs with a splicer. Each runs a SplicerJob, which decides how the
// job ended; the command shows what the job returns and nothing of its own making.

#include "cli/Arguments.h"
#include "cli/Printer.h"

// tarvel-cli's exit status after `update [--all] FILE` and `read-frame OUT.bin`.
int UpdateCommand(const Arguments& arguments, const Printer& printer);
int ReadFrameCommand(const Arguments& arguments, const Printer& printer);
// `station FILE`: every splicer plugged in, or plugged while it runs, updated once.
int StationCommand(const Arguments& arguments, const Printer& printer);
