// SPDX-License-Identifier: Apache-2.0
#include "cli/UpdateAll.h"

#include "cli/BenchProgress.h"
#include "cli/ChildReport.h"
#include "cli/ChosenSplicer.h"
#include "cli/HistoryCommand.h"
#include "cli/Inputs.h"
#include "cli/ListCommand.h"
#include "cli/Printer.h"
#include "cli/ProgressLine.h"
#include "cli/Report.h"
#include "cli/SealedInput.h"
#include "cli/StandardOutput.h"
#include "files/FileName.h"
#include "files/History.h"
#include "files/InputFile.h"
#include "files/Sha256.h"
#include "formats/Catalogue.h"
#include "formats/Json.h"
#include "usb/SplicerList.h"
#include "usb/StopSignals.h"
#include "usb/UpdateTexts.h"
#include "usb/UsbFailure.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The retries a child's record counts; 0 without a record.
uint64_t RetriesOf(const std::string& record)
{
    const std::optional<JsonObject> fields = ParseFlatJsonObject(record);
    const auto retries = fields ? fields->find("retries") : JsonObject::const_iterator{};
    if (!fields || retries == fields->end() || retries->second.kind != JsonValue::Kind::Number)
        return 0;
    return std::strtoull(retries->second.text.c_str(), nullptr, 10);
}

// Where a child finds the pipe it reports on and the sealed copy of FILE.
constexpr int kChildReportFd = 3;
constexpr int kChildInputFd = 4;

struct Child {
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

// Runs tarvel-cli itself for one splicer: stdin, stdout and stderr /dev/null (what it has to say
// comes as reports on a pipe), the sealed copy of FILE at kChildInputFd, SIGPIPE ignored so that
// a parent that dies cannot stop a transfer. Its pid goes into `slot`.
bool StartChild(Child& child, pid_t& slot, const std::vector<std::string>& arguments, int inputFd)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return false;
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Asked of the catalogue here: a forked copy of this process only writes it out.
    const std::string cannotStart
        = ReportLine(ChildReportKind::Failed, Tr("cannot start tarvel-cli again for this splicer"));
    const StopSignalsHeld held;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // Moved out of the way first, so that putting one in its place cannot close another.
        const int reportCopy = ::fcntl(report[1], F_DUPFD_CLOEXEC, 10);
        const int inputCopy = ::fcntl(inputFd, F_DUPFD_CLOEXEC, 10);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::dup2(reportCopy, kChildReportFd);
        ::dup2(inputCopy, kChildInputFd);
        std::signal(SIGPIPE, SIG_IGN);
        ResetStopSignalsInChild();
        ::execv("/proc/self/exe", argv.data());
        [[maybe_unused]] const ssize_t written = ::write(kChildReportFd, cannotStart.data(), cannotStart.size());
        ::_exit(kDeviceFailure);
    }
    if (pid > 0) {
        child.pid = slot = pid;
        child.slot = &slot;
    }
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return false;
    }
    child.reportFd = report[0];
    ::fcntl(child.reportFd, F_SETFL, ::fcntl(child.reportFd, F_GETFL) | O_NONBLOCK);
    return true;
}

// Reads what there is; false at the end of the pipe (or on its failure).
bool Drain(int fd, std::string& into)
{
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            into.append(buffer, size_t(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        return count < 0 && errno == EAGAIN;
    }
}

// Takes the whole lines the child sent; returns those to be said at once, in order: its -v trace
// and its answer to a stop signal.
std::vector<ChildReport> TakeReports(Child& child)
{
    std::vector<ChildReport> said;
    size_t start = 0;
    for (size_t end; (end = child.reports.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::optional<ChildReport> report
            = ParseChildReport(std::string_view(child.reports).substr(start, end - start));
        if (!report)
            continue;
        switch (report->kind) {
        case ChildReportKind::Progress:
            child.line.done = report->done;
            child.line.total = report->total;
            break;
        case ChildReportKind::Failed:
            child.failureReported = report->text;
            break;
        case ChildReportKind::Warning:
            child.warning = report->text;
            break;
        case ChildReportKind::NotInHistory:
            child.notInHistory = report->text;
            break;
        case ChildReportKind::Quit:
            child.quit = report->text;
            break;
        case ChildReportKind::UsbCall:
        case ChildReportKind::Stopping:
            said.push_back(*report);
            break;
        case ChildReportKind::Record:
            child.record = report->text;
            break;
        case ChildReportKind::Begun:
            child.begunLine = report->text;
            break;
        }
    }
    child.reports.erase(0, start);
    return said;
}

// A child's trace line names its splicer already; its answer to a stop signal goes under its
// splicer's name.
void SayAtOnce(const Child& child, const ChildReport& report, const Printer& printer)
{
    if (report.kind == ChildReportKind::UsbCall)
        printer.Trace(report.text);
    else
        printer.Note(SplicerName(child.splicer) + "  " + StoppingAfterAttempt(report.seconds));
}

std::string FailureOf(const Child& child)
{
    if (WIFSIGNALED(child.waitStatus)) {
        const int signal = WTERMSIG(child.waitStatus);
        return Format(Tr("ended by signal %d (%s)"), signal, SignalDescription(signal).c_str());
    }
    if (WIFEXITED(child.waitStatus) && WEXITSTATUS(child.waitStatus) == 0)
        return {};
    if (!child.failureReported.empty())
        return child.failureReported;
    return child.quit.empty() ? Format(Tr("exit status %d"), WEXITSTATUS(child.waitStatus)) : child.quit;
}

// A child killed in its job (SIGKILL, the OOM killer) left only its begun line: its parent keeps
// the job's last line, interrupted, with what ended it.
void KeepKilledJob(Child& child)
{
    if (!WIFSIGNALED(child.waitStatus) || !child.record.empty() || child.begunLine.empty())
        return;
    const std::optional<std::string> line
        = EndedLine(child.begunLine, JobResult::Interrupted, Untranslated([&] { return FailureOf(child); }));
    const std::optional<std::filesystem::path> folder = HistoryFolder();
    if (!line || !folder)
        return;
    if (const std::string warning = AppendHistoryLine(*folder, *line); !warning.empty())
        child.notInHistory = warning;
    else
        child.record = *line;
}

// Once its pipe is closed the child is gone or going: waited for at once, so that a failed
// splicer shows as failed while the others still run.
void EndChild(Child& child)
{
    {
        // From now on no stop signal is passed to this pid, which the system may give to another process.
        const StopSignalsHeld held;
        *child.slot = 0;
    }
    while (::waitpid(child.pid, &child.waitStatus, 0) < 0 && errno == EINTR)
        continue;
    child.ended = true;
    child.failure = FailureOf(child);
    child.line.failed = !child.failure.empty();
    KeepKilledJob(child);
}

// The reports to be said at once, with the child that sent each.
using Said = std::vector<std::pair<const Child*, ChildReport>>;

// Takes what the child's pipe holds when `fds` polled something there; a pipe at its end is closed.
void TakeFromPipe(Child& child, const std::vector<pollfd>& fds, Said& said)
{
    const int fd = child.reportFd;
    const auto polled = std::find_if(fds.begin(), fds.end(), [&](const pollfd& p) { return p.fd == fd; });
    if (fd < 0 || polled == fds.end() || !(polled->revents & (POLLIN | POLLHUP | POLLERR)))
        return;
    const bool open = Drain(fd, child.reports);
    for (ChildReport& report : TakeReports(child))
        said.emplace_back(&child, std::move(report));
    if (!open) {
        ::close(fd);
        child.reportFd = -1;
    }
}

void RunChildren(std::vector<Child*>& running, const Printer& printer)
{
    BenchProgress progress(printer.DrawsProgress());
    const auto lines = [&running] {
        std::vector<BenchLine> drawn;
        for (const Child* child : running)
            drawn.push_back(child->line);
        return drawn;
    };
    for (;;) {
        std::vector<pollfd> fds;
        for (Child* child : running)
            if (child->reportFd >= 0)
                fds.push_back({child->reportFd, POLLIN, 0});
        if (fds.empty())
            break;
        progress.Draw(lines(), false);
        if (::poll(fds.data(), fds.size(), int(kRedrawInterval.count())) < 0 && errno != EINTR)
            break;
        Said said;
        bool changed = false;
        for (Child* child : running) {
            TakeFromPipe(*child, fds, said);
            if (!child->ended && child->reportFd < 0) {
                EndChild(*child);
                changed = true;
            }
        }
        if (!said.empty()) {
            progress.Clear(running.size());
            for (const auto& [child, report] : said)
                SayAtOnce(*child, report, printer);
        }
        if (changed || !said.empty())
            progress.Draw(lines(), true);
    }
    // Only a failed poll leaves a child behind.
    for (Child* child : running)
        if (!child->ended)
            EndChild(*child);
    progress.Draw(lines(), true);
    progress.Clear(running.size());
}

// FILE as every child sends it: read once, here, and hashed as it is read, then sealed; no child
// opens FILE ("-", the standard input, which the children do not share, included).
struct ReadOnce {
    Descriptor sealed;
    std::string sha256;
};

std::optional<ReadOnce> ReadForChildren(const std::string& path, int& status, const Printer& printer)
{
    Sha256 hash;
    std::optional<std::vector<uint8_t>> input = Input(path,
        ReadInputFile(
            path, kLargestInput, StopRequested, [&hash](std::span<const uint8_t> piece) { hash.Update(piece); }),
        status, printer);
    if (!input)
        return std::nullopt;
    if (input->empty()) {
        status = printer.Fail(kUsageError, EmptyFileText(ShownName(path)));
        return std::nullopt;
    }
    std::string reason;
    ReadOnce read{SealedCopy(*input, reason), hash.HexDigest()};
    if (!read.sealed.valid()) {
        status = printer.Fail(kUsageError, FileMessage(N_("Cannot pass on"), path, reason));
        return std::nullopt;
    }
    return read;
}

// A child per usable splicer, each in the slot of `pids` that its stop signals are forwarded to;
// returns those that run. A splicer without a child has its failure set. `left` is what remains of
// --wait, if it was given.
std::vector<Child*> StartChildren(std::vector<Child>& children, std::vector<pid_t>& pids,
    const UpdateAllRequest& request, const ReadOnce& input, std::optional<double> left, const Printer& printer)
{
    std::vector<Child*> running;
    for (size_t i = 0; i < children.size(); ++i) {
        Child& child = children[i];
        if (child.splicer.access != SplicerAccess::Ok) {
            child.failure = AccessText(child.splicer);
            continue;
        }
        if (StopSignal()) {
            child.failure = Tr("interrupted before it started");
            continue;
        }
        // The child's record always comes to this process, which prints it for --json: the child
        // takes no --json.
        std::vector<std::string> arguments
            = {"tarvel-cli", "update", "--device", AddressText(child.splicer.address), "--report-fd",
                std::to_string(kChildReportFd), "--input-fd", std::to_string(kChildInputFd), "--sha256", input.sha256};
        if (request.mode)
            arguments.insert(arguments.end(), {"--mode", *request.mode});
        if (printer.Asked().trace)
            arguments.push_back("--verbose");
        if (left)
            arguments.insert(arguments.end(), {"--wait", std::to_string(*left)});
        arguments.push_back(request.path);
        if (!StartChild(child, pids[i], arguments, input.sealed.get())) {
            child.failure = Format(Tr("cannot start a process: %s"), ErrorText(errno).c_str());
            continue;
        }
        running.push_back(&child);
    }
    return running;
}

// How one splicer's update ended, as its line in the summary says it.
std::string SummaryLine(const Child& child)
{
    std::string done = child.warning.empty() ? Tr("done") : Format(Tr("done (warning: %s)"), child.warning.c_str());
    // As update says them: the transfers were made good, but something on the way needed it.
    if (const uint64_t retries = RetriesOf(child.record))
        done = Format(Tr("%s, %s"), done.c_str(), RetriesText(retries).c_str());
    // A child a stop signal ended says so itself, with the blocks its splicer took; one that a
    // second signal ended at once said only that.
    const int status = child.ended && WIFEXITED(child.waitStatus) ? WEXITSTATUS(child.waitStatus) : 0;
    std::string ended = child.failure.empty() ? done : Format(Tr("failed: %s"), child.failure.c_str());
    if (status > 128 && !child.quit.empty())
        ended = Format(Tr("stopped by %s: %s"), SignalName(status - 128).c_str(), child.quit.c_str());
    else if (status > 128 && !child.failureReported.empty())
        ended = child.failureReported;
    return SplicerName(child.splicer) + "  " + ended + "\n";
}

// The records (--json), a line per splicer in list's order, and the first reason why a job is not
// in the history.
void SumUp(const std::vector<Child>& children, const Printer& printer)
{
    std::string summary;
    for (const Child& child : children)
        summary += SummaryLine(child);
    for (const Child& child : children)
        if (!child.record.empty())
            printer.Record(child.record);
    printer.Summary(summary);
    const auto lost = std::find_if(
        children.begin(), children.end(), [](const Child& child) { return !child.notInHistory.empty(); });
    if (lost != children.end())
        printer.Note(lost->notInHistory);
}

// update --all's status, once every splicer's line is said.
int BenchStatus(const std::vector<Child>& children, bool anyStarted, const Printer& printer)
{
    if (std::all_of(children.begin(), children.end(), [](const Child& child) { return child.failure.empty(); }))
        return kDone;
    if (StopSignal())
        return printer.Fail(128 + StopSignal(),
            Format(Tr("stopped by %s: the splicers not marked done did not get the whole update"),
                SignalName(StopSignal()).c_str()));
    if (!anyStarted)
        return printer.Fail(kDeviceFailure, Tr("no splicer can be used (see the lines above)"));
    return kDeviceFailure;
}

}  // namespace

int UpdateAll(const UpdateAllRequest& request, const Printer& printer)
{
    if (request.choice)
        return printer.Fail(
            kUsageError, Format(Tr("--all updates every splicer; it takes no %s"), request.choice->c_str()));
    std::optional<double> seconds;
    if (request.wait && !(seconds = ParseSeconds(*request.wait)))
        return BadWait(*request.wait, printer);
    int status = kDone;
    const std::optional<ReadOnce> input = ReadForChildren(request.path, status, printer);
    if (!input)
        return status;
    printer.Checksum(ChecksumLine(input->sha256, request.path));

    // Children run in process groups of their own, so a terminal's Ctrl-C reaches only this
    // process, which passes each stop signal on to every child it started. Until the splicers are
    // known there is none.
    ForwardStopSignals({});
    const auto start = std::chrono::steady_clock::now();
    if (seconds && WaitForSplicer(std::nullopt, *seconds, StopRequested, printer) == Waited::Cancelled)
        return StoppedWaiting(StopSignal(), printer);
    // Started, shown and summed up in the order list shows them.
    std::vector<ListedSplicer> splicers = ListSplicers();
    SortByAddress(splicers);
    if (splicers.empty())
        return printer.Fail(kDeviceFailure, Tr(kNoSplicerFound));

    std::vector<Child> children(splicers.size());
    for (size_t i = 0; i < splicers.size(); ++i) {
        children[i].splicer = splicers[i];
        children[i].line.splicer = splicers[i];
    }
    std::vector<pid_t> pids(splicers.size(), 0);
    ForwardStopSignals(pids);
    // The children find their splicer at once; a simulated bench shows its devices late in every
    // process, so they get what is left of the wait.
    const std::optional<double> left = seconds
        ? std::optional(
            std::max(0.0, *seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()))
        : std::nullopt;
    std::vector<Child*> running = StartChildren(children, pids, request, *input, left, printer);
    RunChildren(running, printer);
    ForwardNoMore();
    SumUp(children, printer);
    return BenchStatus(children, !running.empty(), printer);
}
