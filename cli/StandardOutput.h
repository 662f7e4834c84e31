// SPDX-License-Identifier: Apache-2.0
#pragma once
// Standard output as tarvel-cli writes it: whole texts, with the first failure kept, so that a
// full disk, a size limit or a reader that went away is not mistaken for success.

#include <csignal>
#include <string_view>

// The status of a tool that SIGPIPE ended: what a script expects when its reader went away.
inline constexpr int kReaderGone = 128 + SIGPIPE;

// Writes `text` to standard output unless an earlier write failed.
void PutOut(std::string_view text);

// The status to end with, once nothing more is written: `status` when all of standard output
// went out; kReaderGone, without a word, when its reader went away; otherwise "write error" and
// the reason on stderr and 1 (or `status` when that is already a failure).
int FinishOut(int status);
