// SPDX-License-Identifier: Apache-2.0
#pragma once
// `update` and `read-frame`: the jobs with a splicer. Each runs a SplicerJob, which decides how the
// job ended; the command shows what the job returns and nothing of its own making.

#include "cli/Arguments.h"
#include "cli/Printer.h"

// tarvel-cli's exit status after `update [--all] FILE` and `read-frame OUT.bin`.
int UpdateCommand(const Arguments& arguments, const Printer& printer);
int ReadFrameCommand(const Arguments& arguments, const Printer& printer);
