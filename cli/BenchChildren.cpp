// SPDX-License-Identifier: Apache-2.0
#include "cli/BenchChildren.h"

#include "cli/Inputs.h"
#include "cli/Report.h"
#include "cli/SealedInput.h"
#include "files/FileName.h"
#include "files/History.h"
#include "files/InputFile.h"
#include "files/Sha256.h"
#include "formats/Catalogue.h"
#include "formats/Json.h"
#include "usb/JobCause.h"
#include "usb/StopSignals.h"
#include "usb/UpdateStream.h"
#include "usb/UpdateTexts.h"
#include "usb/UsbFailure.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A count a child's record keeps ("retries", "blocks"); 0 without a record.
uint64_t RecordCount(const std::string& record, const char* name)
{
    const std::optional<JsonObject> fields = ParseFlatJsonObject(record);
    const auto found = fields ? fields->find(name) : JsonObject::const_iterator{};
    if (!fields || found == fields->end() || found->second.kind != JsonValue::Kind::Number)
        return 0;
    return std::strtoull(found->second.text.c_str(), nullptr, 10);
}

// Where a child finds the pipe it reports on and the sealed copy of FILE.
constexpr int kChildReportFd = 3;
constexpr int kChildInputFd = 4;

// Runs tarvel-cli itself for one splicer: stdin, stdout and stderr /dev/null (what it has to say
// comes as reports on a pipe), the sealed copy of FILE at kChildInputFd, SIGPIPE ignored so that
// a parent that dies cannot stop a transfer. Its pid goes into `slot`.
bool StartChild(BenchChild& child, pid_t& slot, const std::vector<std::string>& arguments, int inputFd)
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
std::vector<ChildReport> TakeReports(BenchChild& child)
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
            child.line.subject.job = report->text;
            child.line.subject.blocks = report->total;
            child.line.subject.blockBytes = kBlockSize;
            child.line.look = report->look;
            child.line.reported = true;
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

}  // namespace

void SayAtOnce(const Said& said, BenchProgress& progress, const Printer& printer)
{
    if (said.empty())
        return;
    progress.Clear();
    // A child's trace line names its splicer already; its answer to a stop signal goes under its
    // splicer's name.
    for (const auto& [child, report] : said)
        if (report.kind == ChildReportKind::UsbCall)
            printer.Trace(report.text);
        else
            printer.Note(SplicerName(child->splicer) + "  " + StoppingAfterAttempt(report.seconds));
}

int StopOf(const BenchChild& child)
{
    const int status = child.ended && WIFEXITED(child.waitStatus) ? WEXITSTATUS(child.waitStatus) : 0;
    return status > 128 ? status - 128 : 0;
}

namespace {

std::string FailureOf(const BenchChild& child)
{
    if (WIFSIGNALED(child.waitStatus)) {
        const int signal = WTERMSIG(child.waitStatus);
        return Format(Tr(kEndedBySignal), signal, SignalDescription(signal).c_str());
    }
    if (WIFEXITED(child.waitStatus) && WEXITSTATUS(child.waitStatus) == 0)
        return {};
    if (!child.failureReported.empty())
        return child.failureReported;
    return child.quit.empty() ? Format(Tr(kExitStatus), WEXITSTATUS(child.waitStatus)) : child.quit;
}

// A child killed in its job (SIGKILL, the OOM killer) left only its begun line: its parent keeps
// the job's last line, interrupted, with what ended it.
void KeepKilledJob(BenchChild& child)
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

}  // namespace

void EndChild(BenchChild& child)
{
    if (child.reportFd >= 0)
        ::close(std::exchange(child.reportFd, -1));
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

bool TakeFromChild(BenchChild& child, const std::vector<pollfd>& fds, Said& said)
{
    const int fd = child.reportFd;
    const auto polled = std::find_if(fds.begin(), fds.end(), [&](const pollfd& p) { return p.fd == fd; });
    if (fd < 0 || polled == fds.end() || !(polled->revents & (POLLIN | POLLHUP | POLLERR)))
        return false;
    const bool open = Drain(fd, child.reports);
    for (ChildReport& report : TakeReports(child))
        said.emplace_back(&child, std::move(report));
    if (open)
        return false;
    EndChild(child);
    return true;
}

bool StartBenchChild(BenchChild& child, pid_t& slot, const BenchUpdate& update, std::optional<double> wait)
{
    // The child's record always comes to this process, which prints it for --json: the child
    // takes no --json.
    std::vector<std::string> arguments = {"tarvel-cli", "update", "--device", AddressText(child.splicer.address),
        "--report-fd", std::to_string(kChildReportFd), "--input-fd", std::to_string(kChildInputFd), "--sha256",
        update.input->sha256};
    if (update.mode)
        arguments.insert(arguments.end(), {"--mode", *update.mode});
    if (update.trace)
        arguments.push_back("--verbose");
    if (wait)
        arguments.insert(arguments.end(), {"--wait", std::to_string(*wait)});
    arguments.push_back(update.path);
    return StartChild(child, slot, arguments, update.input->sealed.get());
}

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

namespace {

// The blocks the child's record says its splicer took, and of how many: {0, 0} without a record.
std::pair<uint64_t, uint64_t> BlocksOf(const BenchChild& child)
{
    return {RecordCount(child.record, "blocks"), RecordCount(child.record, "of")};
}

}  // namespace

std::string SummaryLine(const BenchChild& child, const char* nextStep)
{
    const uint64_t retries = RecordCount(child.record, "retries");
    const auto [blocks, of] = BlocksOf(child);
    // A splicer that failed midway holds an incomplete update: its line says where, and what now.
    if (!child.failure.empty() && !StopOf(child) && blocks > 0 && blocks < of) {
        const std::string name = SplicerName(child.splicer);
        using ull = unsigned long long;
        const std::string failed = retries ? Format(Tr("%s  failed after %llu of %llu blocks, %s: %s"), name.c_str(),
                                       ull{blocks}, ull{of}, RetriesText(retries).c_str(), child.failure.c_str())
                                           : Format(Tr("%s  failed after %llu of %llu blocks: %s"), name.c_str(),
                                               ull{blocks}, ull{of}, child.failure.c_str());
        return failed + "\n" + Format(Tr("  it holds an incomplete update: %s"), Tr(nextStep));
    }
    std::string done = child.warning.empty() ? Tr("done") : Format(Tr("done (warning: %s)"), child.warning.c_str());
    // As update says them: the transfers were made good, but something on the way needed it.
    if (retries)
        done = Format(Tr("%s, %s"), done.c_str(), RetriesText(retries).c_str());
    // A child a stop signal ended says so itself, with the blocks its splicer took; one that a
    // second signal ended at once said only that.
    const int stop = StopOf(child);
    std::string ended = child.failure.empty() ? done : Format(Tr("failed: %s"), child.failure.c_str());
    if (stop && !child.quit.empty())
        ended = Format(Tr("stopped by %s: %s"), SignalName(stop).c_str(), child.quit.c_str());
    else if (stop && !child.failureReported.empty())
        ended = child.failureReported;
    return SplicerName(child.splicer) + "  " + ended;
}
