// SPDX-License-Identifier: Apache-2.0
#include "cli/UpdateAll.h"

#include "cli/BenchProgress.h"
#include "cli/ChosenSplicer.h"
#include "cli/ListCommand.h"
#include "cli/ProgressLine.h"
#include "cli/Report.h"
#include "cli/StandardOutput.h"
#include "files/FileName.h"
#include "files/InputFile.h"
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
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Child {
    ListedSplicer splicer;
    pid_t pid = -1;
    int errFd = -1;  // the child's stderr
    int progressFd = -1;  // its "DONE TOTAL" lines
    std::string err;
    std::string progress;
    BenchLine line;
    int waitStatus = 0;
    std::string failure;  // empty once the whole update went through
};

// Runs tarvel-cli itself for one splicer: stdin and stdout /dev/null, stderr and the progress
// reports into pipes, SIGPIPE ignored so that a parent that dies cannot stop a transfer. Its pid
// goes into `slot`, where the stop signals forwarded to the children find it.
bool StartChild(Child& child, pid_t& slot, const std::vector<std::string>& arguments)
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
    const StopSignalsHeld held;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::dup2(progress[1], 3);
        std::signal(SIGPIPE, SIG_IGN);
        ResetStopSignalsInChild();
        ::execv("/proc/self/exe", argv.data());
        const char message[] = "tarvel-cli: cannot start tarvel-cli again for this splicer\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(kDeviceFailure);
    }
    if (pid > 0)
        child.pid = slot = pid;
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
    const std::string prefix = "tarvel-cli: ";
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

std::string FailureOf(const Child& child)
{
    if (WIFSIGNALED(child.waitStatus)) {
        const int signal = WTERMSIG(child.waitStatus);
        return "ended by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    }
    if (WIFEXITED(child.waitStatus) && WEXITSTATUS(child.waitStatus) == 0)
        return {};
    const std::string said = LastError(child.err);
    return said.empty() ? "exit status " + std::to_string(WEXITSTATUS(child.waitStatus)) : said;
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
                if (!open) {
                    ::close(*fd);
                    *fd = -1;
                }
            }
        }
    }
    for (Child* child : running)
        while (::waitpid(child->pid, &child->waitStatus, 0) < 0 && errno == EINTR)
            continue;
    progress.Draw(lines(), true);
    progress.Clear(running.size());
}

}  // namespace

int UpdateAll(const UpdateAllRequest& request)
{
    if (request.device)
        return Fail(kUsageError, "--all updates every splicer; it takes no --device");
    std::optional<double> seconds;
    if (request.wait && !(seconds = ParseSeconds(*request.wait)))
        return BadWait(*request.wait);
    const std::string& path = request.path;
    const InputFile input = ReadInputFile(path);
    if (!input.ok())
        return Fail(kUsageError, input.error);
    if (input.bytes.empty())
        return Fail(kUsageError, EmptyFileText(ShownName(path)));

    // Children run in process groups of their own, so a terminal's Ctrl-C reaches only this
    // process, which passes each stop signal on to every child it started. Until the splicers are
    // known there is none.
    ForwardStopSignals({});
    const auto start = std::chrono::steady_clock::now();
    if (seconds && WaitForSplicer(std::nullopt, *seconds, StopRequested) == Waited::Cancelled)
        return StoppedWaiting(StopSignal());
    const std::vector<ListedSplicer> splicers = ListSplicers();
    if (splicers.empty())
        return Fail(kDeviceFailure, kNoSplicerFound);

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
            child.failure = "interrupted before it started";
            continue;
        }
        // Descriptor 3 is the child's end of its progress pipe (StartChild).
        std::vector<std::string> arguments
            = {"tarvel-cli", "update", "--device", AddressText(child.splicer.address), "--progress-fd", "3"};
        if (request.mode)
            arguments.insert(arguments.end(), {"--mode", *request.mode});
        if (seconds)
            arguments.insert(arguments.end(), {"--wait", std::to_string(left)});
        arguments.push_back(path);
        if (!StartChild(child, pids[i], arguments)) {
            child.failure = std::string("cannot start a process: ") + std::strerror(errno);
            continue;
        }
        running.push_back(&child);
    }
    RunChildren(running);
    ForwardNoMore();

    bool allDone = true;
    std::string summary;
    for (Child& child : children) {
        if (child.pid > 0)
            child.failure = FailureOf(child);
        allDone = allDone && child.failure.empty();
        summary += AddressText(child.splicer.address) + "  "
            + (child.failure.empty() ? "done" : "failed: " + child.failure) + "\n";
    }
    PutOut(summary);
    if (allDone)
        return kDone;
    if (StopSignal())
        return Fail(128 + StopSignal(),
            "stopped by " + SignalName(StopSignal()) + ": the splicers marked failed did not get the whole update");
    if (running.empty())
        return Fail(kDeviceFailure, "no splicer can be used (see the lines above)");
    return kDeviceFailure;
}
