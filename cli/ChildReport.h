// SPDX-License-Identifier: Apache-2.0
#pragma once
// What an update --all child tells its parent: one tagged line at a time on the pipe the parent
// names with the hidden --report-fd (its progress, its failure, its warnings, its answer to a stop
// signal), in words that need no parsing of what the child says to a person.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Quit: the child's last word when a second stop signal ended it at once. UsbCall: a line of the
// -v trace; Record: the job's record for --json.
enum class ChildReportKind { Progress, Failed, Warning, NotInHistory, Stopping, Quit, UsbCall, Record };

struct ChildReport {
    ChildReportKind kind = ChildReportKind::Progress;
    uint64_t done = 0;  // Progress: blocks done of `total`
    uint64_t total = 0;
    long seconds = 0;  // Stopping: how long the attempt under way can still take
    std::string text;  // the sentence or line of every other kind
};

// In a child: reports go to the pipe that `fd` names from now on (nothing when it names no pipe),
// the stop signals' answer included; returns the descriptor, or -1.
int ReportToParent(const std::optional<std::string>& fd);
// Sends one sentence, its line breaks read as ": ", when a parent listens; false when none does.
bool ReportToParent(ChildReportKind kind, const std::string& text);
// The progress line, for a writer of its own: "progress DONE TOTAL\n".
std::string ProgressReport(uint64_t done, uint64_t total);

// In the parent: one line the child sent, without its '\n'; nullopt for a line it does not know.
std::optional<ChildReport> ParseChildReport(std::string_view line);
