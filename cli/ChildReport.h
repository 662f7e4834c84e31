// SPDX-License-Identifier: Apache-2.0
#pragma once
// What an update --all child tells its parent: one tagged line at a time on the pipe the parent
// names with the hidden --report-fd (its progress, its failure, its warnings, its answer to a stop
// signal), in words that need no parsing of what the child says to a person. This file owns those
// words: the child's lines, the stop handler's and the parent's reading of them.

#include "usb/LiveTransfer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Quit: the child's last word when a second stop signal ended it at once. UsbCall: a line of the
// -v trace; Record: the job's record, from which the parent takes the retries and which it prints
// for --json.
enum class ChildReportKind { Progress, Failed, Warning, NotInHistory, Stopping, Quit, UsbCall, Record, Begun };

struct ChildReport {
    ChildReportKind kind = ChildReportKind::Progress;
    TransferLook look;  // Progress: where the transfer stood, of `total` blocks
    uint64_t total = 0;
    long seconds = 0;  // Stopping: how long the attempt under way can still take
    std::string text;  // Progress: the job's name; the sentence or line of every other kind
};

// A child's end of its parent's pipe.
class ParentPipe {
public:
    // No parent: nothing is sent.
    ParentPipe() = default;
    // The pipe that `fd` names, if it is one: a stray number must not send lines into a file or a
    // terminal. From now on the stop signals' answer goes there too.
    explicit ParentPipe(const std::optional<std::string>& fd);

    // The pipe, or -1.
    int Fd() const { return m_fd; }
    // Sends one sentence, its line breaks read as ": "; false when no parent listens.
    bool Send(ChildReportKind kind, const std::string& text) const;

private:
    int m_fd = -1;
};

// One line as the pipe carries it: the kind's tag, a blank, `text` with its line breaks read as
// ": ", and '\n'.
std::string ReportLine(ChildReportKind kind, std::string_view text);
// The progress line, for a writer of its own: "progress COMPLETED TOTAL ATTEMPT FAILED WAITED_MS
// PACED_MS TIMEOUT_MS STOPPING JOB\n".
std::string ProgressReport(const TransferSubject& subject, const TransferLook& look);

// In the parent: one line the child sent, without its '\n'; nullopt for a line it does not know.
std::optional<ChildReport> ParseChildReport(std::string_view line);
