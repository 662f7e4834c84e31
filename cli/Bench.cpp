// SPDX-License-Identifier: Apache-2.0
#include "cli/Bench.h"

#include "cli/ProgressLine.h"
#include "cli/Report.h"
#include "cli/StandardOutput.h"
#include "files/FileName.h"
#include "files/InputFile.h"
#include "usb/SplicerList.h"
#include "usb/StopSignals.h"
#include "usb/UpdateStream.h"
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
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// libusb 0.1 has no hot-plug events: a new splicer shows only in a fresh scan.
constexpr auto kScanInterval = std::chrono::milliseconds(250);
// A tenth of the scan interval, so that a stop is noticed soon without scanning the buses that
// often.
constexpr auto kCancelCheckInterval = std::chrono::milliseconds(25);
// Also the poll timeout in RunChildren, so the lines and their elapsed time move on even while no
// child writes.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr char kNoneFound[] = "no splicer found: check the cable and `lsusb`";

// The JSON words are hyphenated so that a script can match a single token. CannotOpen leaves the
// switch for the last return, which therefore also answers a value outside the enum.
const char* AccessWord(SplicerAccess access, bool json)
{
    switch (access) {
    case SplicerAccess::Ok:
        return "ok";
    case SplicerAccess::NoPermission:
        return json ? "no-permission" : "no permission";
    case SplicerAccess::Busy:
        return "busy";
    case SplicerAccess::CannotOpen:
        break;
    }
    return json ? "cannot-open" : "cannot open";
}

// "no permission: install ..." as a plain line shows the state.
std::string AccessText(const ListedSplicer& splicer)
{
    const std::string word = AccessWord(splicer.access, false);
    return splicer.reason.empty() ? word : word + ": " + splicer.reason;
}

std::string JsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte would be negative and be taken for a control
        // character below.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            // Six characters and the terminator: 7 of the 8 bytes.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string AddressList(const std::vector<DeviceAddress>& addresses)
{
    std::string text;
    for (const DeviceAddress& address : addresses)
        text += (text.empty() ? "" : ", ") + AddressText(address);
    return text;
}

// %g drops trailing zeros, so 10 gives "10 s" and 2.5 gives "2.5 s".
std::string SecondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// Whole or decimal seconds: "10", "2.5".
std::optional<double> ParseSeconds(const std::string& text)
{
    // The digits are checked by hand because strtod alone would also take signs, exponents, "inf"
    // and "nan". "2.5" splits into "2" and "5"; ".5" fails on its empty whole part, "5." on its
    // empty fraction, and "1.2.3" on the point left in "2.3".
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    const auto digits = [](const std::string& part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.empty() || !digits(whole) || !digits(fraction) || (point != std::string::npos && fraction.empty()))
        return std::nullopt;
    // A year is as long as anyone waits at a bench; it keeps the deadline's arithmetic finite.
    return std::min(std::strtod(text.c_str(), nullptr), 365.0 * 24 * 3600);
}

int BadWait(const std::string& text)
{
    return Fail(kUsageError, "--wait takes seconds, e.g. 10 or 2.5, not '" + text + "'");
}

int BadDevice(const std::string& text)
{
    return Fail(kUsageError, "--device takes BUS:DEV in decimal, e.g. 1:5 or 001:005, not '" + text + "'");
}

// TimedOut is no failure by itself: the callers go on to open or list what there is and report
// from that. Only Cancelled ends a command at once.
enum class Waited { Present, TimedOut, Cancelled };

// Scans the buses a few times a second until the chosen splicer, or any when none is chosen,
// shows.
Waited WaitForSplicer(std::optional<DeviceAddress> chosen, double seconds, const CancelCheck& cancelled)
{
    // Only presence counts: a splicer that is there but cannot be opened ends the wait too, and
    // the caller finds out why.
    const auto present = [&] {
        const std::vector<DeviceAddress> found = FindSplicers();
        return chosen ? std::find(found.begin(), found.end(), *chosen) != found.end() : !found.empty();
    };
    // A first look before any message or sleep, so a splicer already plugged in costs no delay,
    // even with a wait of 0.
    if (present())
        return Waited::Present;
    if (OnTerminal()) {
        const std::string which = chosen ? "the splicer at " + AddressText(*chosen) : std::string("a splicer");
        std::fprintf(stderr, "waiting up to %s for %s (Ctrl-C stops)\n", SecondsText(seconds).c_str(), which.c_str());
    }
    // A steady clock, so setting the system time neither shortens nor stretches the wait. The cap
    // in ParseSeconds matters here: a year is about 3.2e16 ns, well within 64 bits.
    const auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    // Each round sleeps, checks for a stop, scans, and only then looks at the deadline, so there
    // is a last scan once the time is up. With a wait of 0.6 s the scans come at about 0, 0.25,
    // 0.5 and 0.6 s.
    for (;;) {
        const auto nextScan = std::chrono::steady_clock::now() + kScanInterval;
        while (std::chrono::steady_clock::now() < std::min(nextScan, deadline)) {
            if (cancelled && cancelled(0))
                return Waited::Cancelled;
            std::this_thread::sleep_for(kCancelCheckInterval);
        }
        // Catches a stop that came during the last sleep, before a scan could report the splicer
        // as present.
        if (cancelled && cancelled(0))
            return Waited::Cancelled;
        if (present())
            return Waited::Present;
        if (std::chrono::steady_clock::now() >= deadline)
            return Waited::TimedOut;
    }
}

// --- update --all ---------------------------------------------------------------------------

// The parent's signal state: the children run in process groups of their own, so a terminal's
// Ctrl-C reaches only the parent, which passes it on once to each.
volatile std::sig_atomic_t g_stopSignal = 0;
// Borrowed from UpdateAll, which sizes the array for all splicers before the first child starts,
// so it does not move while the handler may read it.
pid_t* g_children = nullptr;
// How many slots ForwardSignal may read. StartChild raises it only after filling the slot; at 0
// the handler just notes the signal.
volatile std::sig_atomic_t g_childCount = 0;

// Runs as a signal handler, so it keeps to what is allowed there: plain stores and kill. The
// number is kept, not just a flag, because the exit status is 128 plus it.
void ForwardSignal(int signal)
{
    g_stopSignal = signal;
    // The pid must be positive: kill takes 0 and negative numbers as whole process groups.
    for (std::sig_atomic_t i = 0; i < g_childCount; ++i)
        if (g_children[i] > 0)
            ::kill(g_children[i], signal);
}

// Covers the same signals that UpdateAll handles. A blocked signal stays pending and is delivered
// on unblocking, so a stop is delayed and not lost.
void SetForwardedSignalsBlocked(bool blocked)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kStopSignals)
        sigaddset(&set, signal);
    sigprocmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// One splicer's part in the run. StartChild fills in the pid and the pipes, RunChildren the texts,
// counts and wait status, and UpdateAll the verdict. A pid of -1 means no process was started, and
// then `failure` holds the reason.
struct Child {
    ListedSplicer splicer;
    pid_t pid = -1;
    int errFd = -1;  // the child's stderr
    int progressFd = -1;  // its "DONE TOTAL" lines
    std::string err;
    std::string progress;
    uint64_t done = 0;
    // Stays 0 until the first report is read; Draw shows "starting" until then.
    uint64_t total = 0;
    // As waitpid gives it, to be read with the W... macros, and only after RunChildren has reaped
    // the child.
    int waitStatus = 0;
    std::string failure;  // empty once the whole update went through
};

// Runs tarvel-cli itself for one splicer: stdin and stdout /dev/null, stderr and the progress
// reports into pipes, SIGPIPE ignored so that a parent that dies cannot stop a transfer.
bool StartChild(Child& child, const std::vector<std::string>& arguments)
{
    // Close-on-exec keeps the pipe ends of other children out of the new program. The copies dup2
    // makes do not carry the flag, so they live on through execv.
    int err[2];
    int progress[2];
    if (::pipe2(err, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(progress, O_CLOEXEC) != 0) {
        ::close(err[0]);
        ::close(err[1]);
        return false;
    }
    // Built before the fork, so the child need not allocate. The pointers borrow from `arguments`,
    // which must outlive the call to execv.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Blocked from before the fork until the pid is in g_children: a signal in between would be
    // passed on to the earlier children and miss this one.
    SetForwardedSignalsBlocked(true);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::dup2(progress[1], 3);
        // Done before unblocking: otherwise a signal that reached the child meanwhile would run
        // the inherited ForwardSignal here and hit the sibling processes.
        for (const int signal : kStopSignals)
            std::signal(signal, SIG_DFL);
        // An ignored signal stays ignored across execv, which is why this can be set up here.
        std::signal(SIGPIPE, SIG_IGN);
        // The signal mask also survives execv; left blocked, the new program could not be stopped.
        SetForwardedSignalsBlocked(false);
        ::execv("/proc/self/exe", argv.data());
        // Reached only when execv fails. The text goes into the stderr pipe, where LastError finds
        // it by its prefix like any other failure. Plain write and _exit are used so that output
        // buffers copied from the parent are not flushed a second time.
        const char message[] = "tarvel-cli: cannot start tarvel-cli again for this splicer\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(kDeviceFailure);
    }
    if (pid > 0) {
        child.pid = pid;
        g_children[g_childCount] = pid;
        g_childCount = g_childCount + 1;
    }
    // A stop held back since the fork arrives here, when the new child is already in the table.
    SetForwardedSignalsBlocked(false);
    ::close(err[1]);
    ::close(progress[1]);
    if (pid < 0) {
        ::close(err[0]);
        ::close(progress[0]);
        return false;
    }
    // The parent keeps only the read ends. Its write ends had to be closed, or Drain would never
    // see the end of either pipe.
    child.errFd = err[0];
    child.progressFd = progress[0];
    // Lets Drain read until nothing is left without hanging on one child while the others wait.
    // Only the read ends change; the child's writes still block as usual.
    for (const int fd : {child.errFd, child.progressFd})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

// Reads what there is; false at the end of the pipe (or on its failure).
bool Drain(int fd, std::string& into)
{
    // Appends to `into`, since a line may arrive split over several reads.
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            into.append(buffer, size_t(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // A count of 0 is the end of the pipe; EAGAIN means it is merely empty for now.
        return count < 0 && errno == EAGAIN;
    }
}

// Keeps only the newest complete line and leaves an unfinished one for the next read: "10 100\n20
// 100\n30 1" sets done to 20 and total to 100, and "30 1" stays.
void TakeProgress(Child& child)
{
    const size_t end = child.progress.rfind('\n');
    if (end == std::string::npos)
        return;
    // With the newline at position 0, end - 1 would wrap round to npos and the search would cover
    // the whole text.
    const size_t previous = end == 0 ? std::string::npos : child.progress.rfind('\n', end - 1);
    const size_t start = previous == std::string::npos ? 0 : previous + 1;
    unsigned long long done = 0, total = 0;
    // A line that is not two numbers leaves the last good counts standing.
    if (std::sscanf(child.progress.substr(start, end - start).c_str(), "%llu %llu", &done, &total) == 2) {
        child.done = done;
        child.total = total;
    }
    child.progress.erase(0, end + 1);
}

// The child's failure as its last error said it: the last "tarvel-cli: " line and the cause
// lines under it, on one line.
std::string LastError(const std::string& err)
{
    // Splits the text into lines without the empty ones. "tarvel-cli: A\ntarvel-cli: B\ncause\n"
    // comes out as "B: cause".
    std::vector<std::string> lines;
    for (size_t start = 0; start < err.size();) {
        // The min turns npos into the text's length, so a last line without a newline is kept.
        const size_t end = std::min(err.find('\n', start), err.size());
        if (end > start)
            lines.push_back(err.substr(start, end - start));
        start = end + 1;
    }
    const std::string prefix = "tarvel-cli: ";
    // With no prefixed line at all, the last line alone has to serve.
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

// The wait status decides, not the text: what a child wrote to stderr before ending with status 0
// is no failure. An empty result means success, which is how UpdateAll reads it.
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

// A line per child under each other; redrawn in place.
class BenchProgress {
public:
    explicit BenchProgress(bool enabled)
        : m_enabled(enabled)
        , m_start(std::chrono::steady_clock::now())
    {
    }

    // `force` skips the rate limit, so that the final counts are drawn however recent the last
    // drawing was.
    void Draw(const std::vector<Child*>& children, bool force)
    {
        const auto now = std::chrono::steady_clock::now();
        if (!m_enabled || (!force && m_drawn && now - m_lastDraw < kRedrawInterval))
            return;
        m_lastDraw = now;
        // Goes back up over the lines of the previous drawing, e.g. "\033[3A" for three children.
        // This holds only while each call gets the same number of children, as RunChildren does.
        std::string text = m_drawn ? "\033[" + std::to_string(children.size()) + "A" : "";
        for (const Child* child : children) {
            const std::string line = child->total
                ? ProgressLine::Render(child->done, child->total, kBlockSize, now - m_start)
                : std::string("starting");
            // "\033[K" wipes what a longer earlier line left behind. All lines go out in one
            // string, which keeps the redraw from flickering.
            text += "\r" + AddressText(child->splicer.address) + "  " + line + "\033[K\n";
        }
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        m_drawn = true;
    }

    // `lines` must be the number Draw last printed; everything from the first of them down is
    // erased to make room for the summary.
    void Clear(size_t lines)
    {
        if (m_drawn)
            std::fprintf(stderr, "\033[%zuA\r\033[J", lines);
        std::fflush(stderr);
        m_drawn = false;
    }

private:
    bool m_enabled;
    bool m_drawn = false;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
};

// Reads all pipes to their end first and reaps afterwards. Waiting first could hang: a child
// blocked on a full pipe never exits.
void RunChildren(std::vector<Child*>& running)
{
    BenchProgress progress(OnTerminal());
    for (;;) {
        // Rebuilt in each round from the descriptors still open; when none is left, every child
        // has closed both its pipes.
        std::vector<pollfd> fds;
        for (Child* child : running)
            for (const int fd : {child->errFd, child->progressFd})
                if (fd >= 0)
                    fds.push_back({fd, POLLIN, 0});
        if (fds.empty())
            break;
        progress.Draw(running, false);
        // A stop signal interrupts the poll, and reading goes on: the children have been sent the
        // signal and still have last words to give.
        if (::poll(fds.data(), fds.size(), int(kRedrawInterval.count())) < 0 && errno != EINTR)
            break;
        for (Child* child : running) {
            for (int* fd : {&child->errFd, &child->progressFd}) {
                if (*fd < 0)
                    continue;
                // Looked up by number, since positions in `fds` shift as pipes close.
                const auto polled = std::find_if(fds.begin(), fds.end(), [&](const pollfd& p) { return p.fd == *fd; });
                // POLLHUP can come without POLLIN once the writer is gone; Drain must still run
                // then to meet the end of the pipe.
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
    // A stop signal may interrupt this wait too, so it is repeated until the status is in.
    for (Child* child : running)
        while (::waitpid(child->pid, &child->waitStatus, 0) < 0 && errno == EINTR)
            continue;
    progress.Draw(running, true);
    progress.Clear(running.size());
}

}  // namespace

// The list goes out before the verdict, so a caller that gets a failure status still has the
// states to read. JSON output is an array in every case, "[]" when nothing was found.
int ListCommand(bool json)
{
    const std::vector<ListedSplicer> splicers = ListSplicers();
    if (json) {
        std::string text = "[";
        for (size_t i = 0; i < splicers.size(); ++i) {
            const ListedSplicer& splicer = splicers[i];
            text += std::string(i ? ",\n " : "\n ") + "{\"address\": " + JsonString(AddressText(splicer.address))
                + ", \"access\": " + JsonString(AccessWord(splicer.access, true));
            if (!splicer.reason.empty())
                text += ", \"reason\": " + JsonString(splicer.reason);
            text += "}";
        }
        PutOut(text + (splicers.empty() ? "" : "\n") + "]\n");
    } else {
        std::string text;
        for (const ListedSplicer& splicer : splicers)
            text += AddressText(splicer.address) + "  " + AccessText(splicer) + "\n";
        PutOut(text);
    }
    if (splicers.empty())
        return Fail(kDeviceFailure, kNoneFound);
    // One usable splicer is enough for success; the error is for when all of them are barred, and
    // it gives each one's reason.
    if (std::none_of(
            splicers.begin(), splicers.end(), [](const ListedSplicer& s) { return s.access == SplicerAccess::Ok; })) {
        std::string why;
        for (const ListedSplicer& splicer : splicers)
            why += "\n" + AddressText(splicer.address) + "  " + AccessText(splicer);
        return Fail(kDeviceFailure, "no splicer can be used:" + why);
    }
    return kDone;
}

// Checks both texts before any waiting, then tests whether the splicer opens. Only the success of
// the opening counts here; the session itself is not handed on.
int OpenChosenSplicer(
    const std::optional<std::string>& device, const std::optional<std::string>& wait, const CancelCheck& cancelled)
{
    std::optional<DeviceAddress> chosen;
    if (device && !(chosen = ParseDeviceAddress(*device)))
        return BadDevice(*device);
    std::optional<double> seconds;
    if (wait && !(seconds = ParseSeconds(*wait)))
        return BadWait(*wait);
    // Stays Present without --wait, so the messages below mention a time only when one was really
    // waited out.
    Waited waited = Waited::Present;
    if (seconds && (waited = WaitForSplicer(chosen, *seconds, cancelled)) == Waited::Cancelled)
        return Fail(128 + StopSignal(), "stopped by " + SignalName(StopSignal()) + " while waiting for a splicer");
    if (!chosen) {
        if (OpenSplicer())
            return kDone;
        if (waited == Waited::TimedOut)
            return Fail(kDeviceFailure,
                std::string(kErrorOpeningDevice) + "\nno splicer appeared within " + SecondsText(*seconds)
                    + ": check the cable and `lsusb`");
        return Fail(kDeviceFailure, kErrorOpeningDevice);
    }
    if (OpenSplicerAt(*chosen))
        return kDone;
    // Taken before the next scan, so that it tells of the failed opening and not of later USB
    // calls.
    const std::string failure = LastUsbError();
    const std::vector<DeviceAddress> found = FindSplicers();
    const std::string address = AddressText(*chosen);
    // The fresh scan tells a splicer that is there but did not open from one that is not there;
    // only the first has a USB error worth showing.
    if (std::find(found.begin(), found.end(), *chosen) != found.end())
        return Fail(kDeviceFailure, std::string(kErrorOpeningDevice) + "\n" + address + ": " + failure);
    const std::string after = waited == Waited::TimedOut ? " after " + SecondsText(*seconds) : "";
    const std::string others = found.empty() ? "no splicer found" : "splicers found: " + AddressList(found);
    return Fail(
        kDeviceFailure, std::string(kErrorOpeningDevice) + "\nno splicer at " + address + after + "; " + others);
}

// Refuses bad arguments and files first, then runs one child process per usable splicer at the
// same time and sums up their results. One splicer's failure does not keep the others from their
// update.
int UpdateAll(const UpdateAllRequest& request)
{
    // Checked here so that a wrong mode gives one usage error and not the same one from each
    // child.
    static const char* const modes[] = {"0", "1", "2", "3", "program", "firmware"};
    if (request.positional.size() != 1)
        return Fail(kUsageError, "update takes one FILE");
    if (request.device)
        return Fail(kUsageError, "--all updates every splicer; it takes no --device");
    if (request.mode && std::find(std::begin(modes), std::end(modes), *request.mode) == std::end(modes))
        return Fail(kUsageError, "unknown mode '" + *request.mode + "': use 0, 1, 2, 3, program or firmware");
    std::optional<double> seconds;
    if (request.wait && !(seconds = ParseSeconds(*request.wait)))
        return BadWait(*request.wait);
    const std::string& path = request.positional[0];
    // Read here only to refuse a bad or empty file once, before any splicer is touched; each child
    // is given the path, not these bytes.
    const InputFile input = ReadInputFile(path);
    if (!input.ok())
        return Fail(kUsageError, input.error);
    if (input.bytes.empty())
        return Fail(kUsageError, "\"" + ShownName(path) + "\" is empty: nothing was sent.");

    // Set up before the wait, so a stop counts from there on. Without SA_RESTART in the flags, a
    // signal also interrupts the poll in RunChildren.
    struct sigaction action { };
    action.sa_handler = ForwardSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : kStopSignals)
        sigaction(signal, &action, nullptr);
    const CancelCheck stopped = [](int) { return g_stopSignal != 0; };

    const auto start = std::chrono::steady_clock::now();
    // A timeout needs no case of its own: the list below is then normally empty and is reported as
    // such.
    if (seconds && WaitForSplicer(std::nullopt, *seconds, stopped) == Waited::Cancelled)
        return Fail(128 + g_stopSignal, "stopped by " + SignalName(g_stopSignal) + " while waiting for a splicer");
    const std::vector<ListedSplicer> splicers = ListSplicers();
    if (splicers.empty())
        return Fail(kDeviceFailure, kNoneFound);

    // Both vectors get their full size now: `running` points into one and the signal handler reads
    // the other, so neither may grow later.
    std::vector<Child> children(splicers.size());
    std::vector<pid_t> pids(splicers.size(), 0);
    g_children = pids.data();
    std::vector<Child*> running;
    // The children find their splicer at once; a simulated bench shows its devices late in every
    // process, so they get what is left of the wait.
    const double left = seconds
        ? std::max(0.0, *seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count())
        : 0.0;
    for (size_t i = 0; i < splicers.size(); ++i) {
        Child& child = children[i];
        child.splicer = splicers[i];
        if (child.splicer.access != SplicerAccess::Ok) {
            child.failure = AccessText(child.splicer);
            continue;
        }
        // A stop during this loop reaches the children already started through the handler; the
        // rest are not started at all.
        if (g_stopSignal) {
            child.failure = "interrupted before it started";
            continue;
        }
        // Descriptor 3 is the child's end of its progress pipe (StartChild).
        std::vector<std::string> arguments
            = {"tarvel-cli", "update", "--device", AddressText(child.splicer.address), "--progress-fd", "3"};
        if (request.mode)
            arguments.insert(arguments.end(), {"--mode", *request.mode});
        // to_string writes plain decimals such as "7.500000", never an exponent, which
        // ParseSeconds would refuse.
        if (seconds)
            arguments.insert(arguments.end(), {"--wait", std::to_string(left)});
        arguments.push_back(path);
        if (!StartChild(child, arguments)) {
            child.failure = std::string("cannot start a process: ") + std::strerror(errno);
            continue;
        }
        running.push_back(&child);
    }
    RunChildren(running);
    // The children are reaped and their pids may be given to other processes, so a late signal
    // must not be passed on to them.
    g_childCount = 0;

    bool allDone = true;
    std::string summary;
    for (Child& child : children) {
        // A child that never started keeps the reason noted in the loop above.
        if (child.pid > 0)
            child.failure = FailureOf(child);
        allDone = allDone && child.failure.empty();
        summary += AddressText(child.splicer.address) + "  "
            + (child.failure.empty() ? "done" : "failed: " + child.failure) + "\n";
    }
    // In the order of the scan, whichever child finished first.
    PutOut(summary);
    // Comes before the check for a stop: a signal too late to hinder any update leaves the run a
    // success.
    if (allDone)
        return kDone;
    // For SIGINT, which is 2, the status is 130.
    if (g_stopSignal)
        return Fail(128 + g_stopSignal,
            "stopped by " + SignalName(g_stopSignal) + ": the splicers marked failed did not get the whole update");
    if (running.empty())
        return Fail(kDeviceFailure, "no splicer can be used (see the lines above)");
    // The summary has already named each failure, so only the status is left to give.
    return kDeviceFailure;
}
