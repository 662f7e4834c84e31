// SPDX-License-Identifier: Apache-2.0
#include "cli/UpdateAll.h"

#include "cli/BenchProgress.h"
#include "cli/ChosenSplicer.h"
#include "cli/Inputs.h"
#include "cli/ListCommand.h"
#include "cli/ProgressLine.h"
#include "cli/Report.h"
#include "cli/SealedInput.h"
#include "cli/StandardOutput.h"
#include "files/FileName.h"
#include "files/History.h"
#include "files/InputFile.h"
#include "files/Sha256.h"
#include "formats/Catalogue.h"
#include "usb/SplicerList.h"
#include "usb/StopSignals.h"
#include "usb/UpdateTexts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Where a child finds its progress pipe and the sealed copy of FILE.
constexpr int kChildProgressFd = 3;
constexpr int kChildInputFd = 4;

struct Child {
    ListedSplicer splicer;
    pid_t pid = -1;
    pid_t* slot = nullptr;  // where the stop signals forwarded to the children find it
    int errFd = -1;  // the child's stderr
    int progressFd = -1;  // its "DONE TOTAL" lines
    std::string err;
    size_t errSeen = 0;  // the part of `err` already looked at for an answer to a stop signal
    std::string progress;
    BenchLine line;
    bool ended = false;
    int waitStatus = 0;
    std::string failure;  // empty once the whole update went through
};

// Runs tarvel-cli itself for one splicer: stdin and stdout /dev/null, stderr and the progress
// reports into pipes, the sealed copy of FILE at kChildInputFd, SIGPIPE ignored so that a parent
// that dies cannot stop a transfer. Its pid goes into `slot`.
bool StartChild(Child& child, pid_t& slot, const std::vector<std::string>& arguments, int inputFd)
{
    int err[2];
    int progress[2];
    if (::pipe2(err, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(progress, O_CLOEXEC) != 0) {
        ::close(err[0]);
        ::close(err[1]);
        return false;
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Asked of the catalogue here: a forked copy of this process only writes it out.
    const std::string cannotStart
        = std::string(kMessagePrefix) + Tr("cannot start tarvel-cli again for this splicer") + "\n";
    const StopSignalsHeld held;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // Moved out of the way first, so that putting one in its place cannot close another.
        const int errCopy = ::fcntl(err[1], F_DUPFD_CLOEXEC, 10);
        const int progressCopy = ::fcntl(progress[1], F_DUPFD_CLOEXEC, 10);
        const int inputCopy = ::fcntl(inputFd, F_DUPFD_CLOEXEC, 10);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(errCopy, STDERR_FILENO);
        ::dup2(progressCopy, kChildProgressFd);
        ::dup2(inputCopy, kChildInputFd);
        std::signal(SIGPIPE, SIG_IGN);
        ResetStopSignalsInChild();
        ::execv("/proc/self/exe", argv.data());
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, cannotStart.data(), cannotStart.size());
        ::_exit(kDeviceFailure);
    }
    if (pid > 0) {
        child.pid = slot = pid;
        child.slot = &slot;
    }
    ::close(err[1]);
    ::close(progress[1]);
    if (pid < 0) {
        ::close(err[0]);
        ::close(progress[0]);
        return false;
    }
    child.errFd = err[0];
    child.progressFd = progress[0];
    for (const int fd : {child.errFd, child.progressFd})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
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

void TakeProgress(Child& child)
{
    const size_t end = child.progress.rfind('\n');
    if (end == std::string::npos)
        return;
    const size_t previous = end == 0 ? std::string::npos : child.progress.rfind('\n', end - 1);
    const size_t start = previous == std::string::npos ? 0 : previous + 1;
    unsigned long long done = 0, total = 0;
    if (std::sscanf(child.progress.substr(start, end - start).c_str(), "%llu %llu", &done, &total) == 2) {
        child.line.done = done;
        child.line.total = total;
    }
    child.progress.erase(0, end + 1);
}

// The child's failure as its last error said it: the last "tarvel-cli: " line and the cause
// lines under it, on one line.
std::string LastError(const std::string& err)
{
    std::vector<std::string> lines;
    for (size_t start = 0; start < err.size();) {
        const size_t end = std::min(err.find('\n', start), err.size());
        if (end > start)
            lines.push_back(err.substr(start, end - start));
        start = end + 1;
    }
    const std::string prefix = kMessagePrefix;
    size_t first = lines.empty() ? 0 : lines.size() - 1;
    for (size_t i = lines.size(); i-- > 0;) {
        if (lines[i].rfind(prefix, 0) == 0) {
            first = i;
            break;
        }
    }
    std::string text;
    for (size_t i = first; i < lines.size(); ++i) {
        const std::string line = lines[i].rfind(prefix, 0) == 0 ? lines[i].substr(prefix.size()) : lines[i];
        text += (text.empty() ? "" : ": ") + line;
    }
    return text;
}

// Where the first line of `text` from `from` on that begins with `head` starts; npos when none does.
size_t LineStarting(const std::string& text, const std::string& head, size_t from = 0)
{
    for (size_t at = text.find(head, from); at != std::string::npos; at = text.find(head, at + 1))
        if (at == 0 || text[at - 1] == '\n')
            return at;
    return std::string::npos;
}

// The end of the line that begins at `at`, its '\n' left out.
size_t LineEnd(const std::string& text, size_t at) { return std::min(text.find('\n', at), text.size()); }

// Each child writes its own history line: a warning that it could not is taken out of what the
// child said, so that it never stands for its failure, and returned for the bench to say once.
std::string TakeHistoryWarning(std::string& err)
{
    const std::string start = std::string(kMessagePrefix) + Tr(kNotInHistory);
    std::string warning;
    for (size_t at = LineStarting(err, start); at != std::string::npos; at = LineStarting(err, start, at)) {
        const size_t end = LineEnd(err, at);
        if (warning.empty())
            warning = err.substr(at, end - at);
        err.erase(at, std::min(end + 1, err.size()) - at);
    }
    return warning;
}

// A child's last warning, the text after "tarvel-cli: warning: "; empty when it gave none.
std::string WarningOf(const Child& child)
{
    const std::string head = std::string(kMessagePrefix) + Tr(kWarningHead);
    std::string warning;
    for (size_t at = LineStarting(child.err, head); at != std::string::npos; at = LineStarting(child.err, head, at + 1))
        warning = child.err.substr(at + head.size(), LineEnd(child.err, at) - at - head.size());
    return warning;
}

std::string FailureOf(const Child& child)
{
    if (WIFSIGNALED(child.waitStatus)) {
        const int signal = WTERMSIG(child.waitStatus);
        return Format(Tr("ended by signal %d (%s)"), signal, strsignal(signal));
    }
    if (WIFEXITED(child.waitStatus) && WEXITSTATUS(child.waitStatus) == 0)
        return {};
    const std::string said = LastError(child.err);
    return said.empty() ? Format(Tr("exit status %d"), WEXITSTATUS(child.waitStatus)) : said;
}

// A child's answer to the first stop signal (how long its transfer attempt can still take),
// passed on at once under its splicer's address: the summary comes only when the last child ends.
std::string StopAnswers(Child& child)
{
    const std::string answer = std::string(kMessagePrefix) + StoppingAfterAttemptStart();
    std::string said;
    for (size_t end = 0; (end = child.err.find('\n', child.errSeen)) != std::string::npos; child.errSeen = end + 1) {
        const std::string_view line = std::string_view(child.err).substr(child.errSeen, end - child.errSeen);
        if (line.starts_with(answer))
            said += kMessagePrefix + AddressText(child.splicer.address) + "  "
                + std::string(line.substr(std::strlen(kMessagePrefix))) + "\n";
    }
    return said;
}

// Once both pipes are closed the child is gone or going: waited for at once, so that a failed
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
}

void RunChildren(std::vector<Child*>& running)
{
    BenchProgress progress(OnTerminal());
    const auto lines = [&running] {
        std::vector<BenchLine> drawn;
        for (const Child* child : running)
            drawn.push_back(child->line);
        return drawn;
    };
    for (;;) {
        std::vector<pollfd> fds;
        for (Child* child : running)
            for (const int fd : {child->errFd, child->progressFd})
                if (fd >= 0)
                    fds.push_back({fd, POLLIN, 0});
        if (fds.empty())
            break;
        progress.Draw(lines(), false);
        if (::poll(fds.data(), fds.size(), int(kRedrawInterval.count())) < 0 && errno != EINTR)
            break;
        std::string said;
        bool changed = false;
        for (Child* child : running) {
            for (int* fd : {&child->errFd, &child->progressFd}) {
                if (*fd < 0)
                    continue;
                const auto polled = std::find_if(fds.begin(), fds.end(), [&](const pollfd& p) { return p.fd == *fd; });
                if (polled == fds.end() || !(polled->revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const bool open = Drain(*fd, fd == &child->errFd ? child->err : child->progress);
                if (fd == &child->progressFd)
                    TakeProgress(*child);
                else
                    said += StopAnswers(*child);
                if (!open) {
                    ::close(*fd);
                    *fd = -1;
                }
            }
            if (!child->ended && child->errFd < 0 && child->progressFd < 0) {
                EndChild(*child);
                changed = true;
            }
        }
        if (!said.empty()) {
            progress.Clear(running.size());
            std::fputs(said.c_str(), stderr);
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

}  // namespace

int UpdateAll(const UpdateAllRequest& request)
{
    if (request.device)
        return Fail(kUsageError, Tr("--all updates every splicer; it takes no --device"));
    std::optional<double> seconds;
    if (request.wait && !(seconds = ParseSeconds(*request.wait)))
        return BadWait(*request.wait);
    const std::string& path = request.path;
    // Read once, here, and hashed as it is read: each child gets these bytes, sealed, and the hash,
    // and never opens FILE ("-", the standard input, which the children do not share, included).
    Sha256 hash;
    int status = kDone;
    std::optional<std::vector<uint8_t>> input = Input(path,
        ReadInputFile(
            path, kLargestInput, StopRequested, [&hash](std::span<const uint8_t> piece) { hash.Update(piece); }),
        status);
    if (!input)
        return status;
    if (input->empty())
        return Fail(kUsageError, EmptyFileText(ShownName(path)));
    std::string reason;
    const Descriptor sealed = SealedCopy(*input, reason);
    if (!sealed.valid())
        return Fail(kUsageError, FileMessage(N_("Cannot pass on"), path, reason));
    input.reset();
    const std::string sha256 = hash.HexDigest();
    std::fputs(ChecksumLine(sha256, path).c_str(), stderr);

    // Children run in process groups of their own, so a terminal's Ctrl-C reaches only this
    // process, which passes each stop signal on to every child it started. Until the splicers are
    // known there is none.
    ForwardStopSignals({});
    const auto start = std::chrono::steady_clock::now();
    if (seconds && WaitForSplicer(std::nullopt, *seconds, StopRequested) == Waited::Cancelled)
        return StoppedWaiting(StopSignal());
    // Started, shown and summed up in the order list shows them.
    std::vector<ListedSplicer> splicers = ListSplicers();
    SortByAddress(splicers);
    if (splicers.empty())
        return Fail(kDeviceFailure, Tr(kNoSplicerFound));

    std::vector<Child> children(splicers.size());
    std::vector<pid_t> pids(splicers.size(), 0);
    ForwardStopSignals(pids);
    std::vector<Child*> running;
    // The children find their splicer at once; a simulated bench shows its devices late in every
    // process, so they get what is left of the wait.
    const double left = seconds
        ? std::max(0.0, *seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count())
        : 0.0;
    for (size_t i = 0; i < splicers.size(); ++i) {
        Child& child = children[i];
        child.splicer = splicers[i];
        child.line.address = splicers[i].address;
        if (child.splicer.access != SplicerAccess::Ok) {
            child.failure = AccessText(child.splicer);
            continue;
        }
        if (StopSignal()) {
            child.failure = Tr("interrupted before it started");
            continue;
        }
        std::vector<std::string> arguments
            = {"tarvel-cli", "update", "--device", AddressText(child.splicer.address), "--progress-fd",
                std::to_string(kChildProgressFd), "--input-fd", std::to_string(kChildInputFd), "--sha256", sha256};
        if (request.mode)
            arguments.insert(arguments.end(), {"--mode", *request.mode});
        if (seconds)
            arguments.insert(arguments.end(), {"--wait", std::to_string(left)});
        arguments.push_back(path);
        if (!StartChild(child, pids[i], arguments, sealed.get())) {
            child.failure = Format(Tr("cannot start a process: %s"), std::strerror(errno));
            continue;
        }
        running.push_back(&child);
    }
    RunChildren(running);
    ForwardNoMore();

    bool allDone = true;
    std::string summary;
    std::string historyWarning;
    for (Child& child : children) {
        if (const std::string warning = TakeHistoryWarning(child.err); historyWarning.empty())
            historyWarning = warning;
        allDone = allDone && child.failure.empty();
        const std::string warning = WarningOf(child);
        const std::string done = warning.empty() ? Tr("done") : Format(Tr("done (warning: %s)"), warning.c_str());
        summary += AddressText(child.splicer.address) + "  "
            + (child.failure.empty() ? done : Format(Tr("failed: %s"), child.failure.c_str())) + "\n";
    }
    PutOut(summary);
    if (!historyWarning.empty())
        std::fprintf(stderr, "%s\n", historyWarning.c_str());
    if (allDone)
        return kDone;
    if (StopSignal())
        return Fail(128 + StopSignal(),
            Format(Tr("stopped by %s: the splicers marked failed did not get the whole update"),
                SignalName(StopSignal()).c_str()));
    if (running.empty())
        return Fail(kDeviceFailure, Tr("no splicer can be used (see the lines above)"));
    return kDeviceFailure;
}
