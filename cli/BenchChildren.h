// SPDX-License-Identifier: Apache-2.0
#pragma once
// A bench of splicers updated at once (update --all, the station): a child tarvel-cli per splicer,
// so that one splicer's hang holds up no other (libusb 0.1 keeps global state). FILE is read once,
// here, and handed to every child sealed; each child reports on a pipe of its own (ChildReport.h).

#include "cli/BenchProgress.h"
#include "cli/ChildReport.h"
#include "cli/Printer.h"
#include "files/Descriptor.h"
#include "usb/SplicerList.h"

#include <optional>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct BenchChild {
    ListedSplicer splicer;
    pid_t pid = -1;
    pid_t* slot = nullptr;  // where the stop signals forwarded to the children find it
    int reportFd = -1;  // the child's reports, a line each
    std::string reports;  // what came of them and is not a whole line yet
    BenchLine line;
    bool ended = false;
    int waitStatus = 0;
    std::string failure;  // empty once the whole update went through
    std::string failureReported;  // the child's own word on its failure
    std::string warning;  // the child's last warning
    std::string notInHistory;  // why the child's job is not in the history
    std::string quit;  // its last word when a second stop ended it at once
    std::string record;  // its job's record, as the history keeps it
    std::string begunLine;  // the line its job kept before it sent anything
};

// FILE as every child sends it: read once and hashed as it is read, then sealed; no child opens
// FILE ("-", the standard input, which the children do not share, included).
struct ReadOnce {
    Descriptor sealed;
    std::string sha256;
};
// FILE read for the children, or nullopt with `status` set and the reason said: usage status for
// an empty or unreadable FILE.
std::optional<ReadOnce> ReadForChildren(const std::string& path, int& status, const Printer& printer);

// What every child of a bench sends.
struct BenchUpdate {
    std::string path;  // FILE as the user named it, for the child's lines and record
    std::optional<std::string> mode;  // as the user gave it, already checked
    const ReadOnce* input = nullptr;
    bool trace = false;  // -v, passed on
};

// Starts the child that updates `child.splicer`, its pid in `slot`; `wait` is what is left of
// --wait. False with errno set when no process could be started.
bool StartBenchChild(BenchChild& child, pid_t& slot, const BenchUpdate& update, std::optional<double> wait);

// The reports to be said at once (the -v trace, the answer to a stop signal), with the child that
// sent each.
using Said = std::vector<std::pair<const BenchChild*, ChildReport>>;
// Takes what the child's pipe holds when `fds` polled something there; once the pipe is closed the
// child is waited for at once (so that a failed splicer shows as failed while the others run).
// True when the child ended now.
bool TakeFromChild(BenchChild& child, const std::vector<pollfd>& fds, Said& said);
// Closes the child's pipe, if it is still open, and waits for the child.
void EndChild(BenchChild& child);
// Says the reports that TakeFromChild returned, above the bench's drawing, each under its
// splicer's name where it needs one.
void SayAtOnce(const Said& said, BenchProgress& progress, const Printer& printer);
// The stop signal that ended the child's job before its end (its status 128 + the signal), or 0.
int StopOf(const BenchChild& child);

// How one splicer's update ended, as its line in the summary says it, without a line end; one that
// failed midway says where, its retries, and `nextStep` (marked with N_) on a second line.
std::string SummaryLine(const BenchChild& child, const char* nextStep);
