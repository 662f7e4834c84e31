// SPDX-License-Identifier: Apache-2.0
#pragma once
// How tarvel-cli ends and speaks: its exit statuses and its one-line messages on stderr.

#include "cli/ChildReport.h"
#include "formats/Catalogue.h"

#include <cstdio>
#include <string>
#include <unistd.h>

// 128 + the signal when a stop signal ended the command.
enum ExitStatus { kDone = 0, kDeviceFailure = 1, kUsageError = 2 };

// What heads each message line.
inline constexpr char kMessagePrefix[] = "tarvel-cli: ";

// "tarvel-cli: MESSAGE" on stderr; returns `status` for the caller to end with.
inline int Fail(int status, const std::string& message)
{
    std::fprintf(stderr, "%s%s\n", kMessagePrefix, message.c_str());
    ReportToParent(ChildReportKind::Failed, message);
    return status;
}

// What heads a warning: the command goes on or ends well, and this is still to be said.
inline constexpr char kWarningHead[] = N_("warning: ");

// "tarvel-cli: warning: MESSAGE" on stderr.
inline void Warn(const std::string& message)
{
    std::fprintf(stderr, "%s%s%s\n", kMessagePrefix, Tr(kWarningHead), message.c_str());
    ReportToParent(ChildReportKind::Warning, message);
}

// How update and read-frame speak, as the user asked.
struct Voice {
    // -q: no status texts, retries line, progress line or waiting notice; errors, warnings, the
    // outcome and the checksum line stay.
    bool quiet = false;
    // -v: every call on the splicer traced on stderr, in the progress line's place.
    bool trace = false;
    // --json: the job's record on stdout when it ends.
    bool json = false;
};
inline Voice g_voice;

// Progress lines and waiting notices are drawn only for a person at a terminal.
inline bool OnTerminal() { return ::isatty(STDERR_FILENO) == 1; }
// A waiting notice, unless -q.
inline bool TellsWaits() { return OnTerminal() && !g_voice.quiet; }
// A progress line, unless -q or -v.
inline bool DrawsProgress() { return TellsWaits() && !g_voice.trace; }
