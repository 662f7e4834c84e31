// SPDX-License-Identifier: Apache-2.0
#include "usb/StopSignals.h"

#include "formats/Catalogue.h"
#include "usb/JobCause.h"

#include <csignal>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stopSignal = 0;
volatile std::sig_atomic_t g_attemptTimeoutMs = 0;  // 0 while no attempt is under way
volatile std::sig_atomic_t g_splicerOpen = 0;
volatile std::sig_atomic_t g_progressLineOpen = 0;
const char* g_program = "tarvel";
int g_notifyFd = -1;
int g_reportFd = -1;
// What the report pipe's owner made for the handler to write there; the stopping line's head
// within the room the handler has for it.
constexpr size_t kLongestStoppingHead = 32;
const char* g_stoppingReportHead = "";
size_t g_stoppingReportHeadLength = 0;
const char* g_quittingReport = "";
const char* g_quittingWithSplicerReport = "";
std::string g_quittingReportHead;  // a quit report's head, for the line of an update under way
// The handler's sentences, translated when the handlers are installed: a handler may not ask the
// catalogue. The stopping sentence is split around its number, which only the handler knows.
std::string g_quittingText;
std::string g_quittingWithSplicerText;
std::string g_stoppingHead;
std::string g_stoppingTail;
// The same as the handler writes them to stderr: in the locale's code set.
const char* g_quittingShown = "";
const char* g_quittingWithSplicerShown = "";
const char* g_stoppingHeadShown = "";
const char* g_stoppingTailShown = "";
// While an update is under way, the second signal's last word names the splicer it leaves with an
// incomplete update, shown and reported; null otherwise.
const char* volatile g_updateQuittingShown = nullptr;
const char* volatile g_updateQuittingReport = nullptr;

// A text the handler writes, kept for good: a signal can come while the process exits, after
// every static string has been destroyed.
const char* Kept(const std::string& text)
{
    static auto* kept = new std::vector<std::unique_ptr<const std::string>>;
    return kept->emplace_back(std::make_unique<const std::string>(text))->c_str();
}
const pid_t* volatile g_forwardTo = nullptr;
volatile std::sig_atomic_t g_forwardCount = 0;
volatile std::sig_atomic_t g_forwardedStops = 0;
volatile std::sig_atomic_t g_withheld = 0;  // the first signals this many are this process's alone
volatile std::sig_atomic_t g_signalCount = 0;

// Only async-signal-safe calls from here on: write(2) and _exit(2).
void Put(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

// The decimal digits of `value` (0 or more), written to end just before `end`; returns where they begin.
char* Digits(long value, char* end)
{
    char* at = end;
    do {
        *--at = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    return at;
}

void PutNumber(long value)
{
    char digits[24];
    char* const end = digits + sizeof digits;
    const char* begin = Digits(value, end);
    (void)!::write(STDERR_FILENO, begin, size_t(end - begin));
}

// The prepared head, the seconds and '\n' to the report pipe, in one write so that no other line
// cuts into it.
void ReportStopping(long seconds)
{
    char line[kLongestStoppingHead + 24];
    char* const end = line + sizeof line;
    end[-1] = '\n';
    char* begin = Digits(seconds, end - 1);
    begin -= g_stoppingReportHeadLength;
    std::memcpy(begin, g_stoppingReportHead, g_stoppingReportHeadLength);
    (void)!::write(g_reportFd, begin, size_t(end - begin));
}

void HandleStopSignal(int signal)
{
    if (g_signalCount < 1000)
        g_signalCount = g_signalCount + 1;
    if (g_forwardTo) {
        if (g_stopSignal == 0)
            g_stopSignal = signal;
        if (g_signalCount <= g_withheld)
            return;
        // From the second signal passed on, a child that SIGSTOP holds is woken to take it; from
        // the third on, a child that still has not ended does not answer, and is killed.
        const int passed = g_forwardedStops >= 2 ? SIGKILL : signal;
        for (std::sig_atomic_t i = 0; i < g_forwardCount; ++i)
            if (g_forwardTo[i] > 0) {
                ::kill(g_forwardTo[i], passed);
                if (g_forwardedStops >= 1)
                    ::kill(g_forwardTo[i], SIGCONT);
            }
        if (g_forwardedStops < 2)
            g_forwardedStops = g_forwardedStops + 1;
        return;
    }
    if (g_progressLineOpen) {
        Put("\n");
        g_progressLineOpen = 0;
    }
    if (g_stopSignal != 0) {
        // Read once each: the update may end meanwhile on another thread.
        const char* updateShown = g_updateQuittingShown;
        const char* updateReport = g_updateQuittingReport;
        const bool update = g_splicerOpen && updateShown && updateReport;
        Put(g_program);
        Put(": ");
        Put(update ? updateShown : g_splicerOpen ? g_quittingWithSplicerShown : g_quittingShown);
        Put("\n");
        if (g_reportFd >= 0) {
            const char* report = update ? updateReport : g_splicerOpen ? g_quittingWithSplicerReport : g_quittingReport;
            (void)!::write(g_reportFd, report, std::strlen(report));
        }
        ::_exit(128 + signal);
    }
    g_stopSignal = signal;
    if (g_notifyFd >= 0)
        (void)!::write(g_notifyFd, "s", 1);
    // Read once: in a window the handler may run on another thread while the attempt ends.
    const long timeoutMs = g_attemptTimeoutMs;
    if (timeoutMs > 0) {
        Put(g_program);
        Put(": ");
        Put(g_stoppingHeadShown);
        PutNumber(timeoutMs / 1000);
        Put(g_stoppingTailShown);
        Put("\n");
        if (g_reportFd >= 0)
            ReportStopping(timeoutMs / 1000);
    }
}

void SetStopSignalsHeld(bool held)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kStopSignals)
        sigaddset(&set, signal);
    ::sigprocmask(held ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void InstallStopSignals(const char* program, int notifyFd)
{
    const std::string stopping = Tr("stopping when the current transfer attempt ends, which can take up to %ld s; no "
                                    "retry follows. A second signal quits at once.");
    const size_t number = stopping.find("%ld");
    g_quittingWithSplicerText = Tr("quitting at once; the kernel releases the splicer's interface as the process ends");
    g_quittingText = Tr("quitting at once");
    g_stoppingHead = stopping.substr(0, number);
    g_stoppingTail = number == std::string::npos ? std::string() : stopping.substr(number + 3);
    g_quittingShown = Kept(InLocaleCharset(g_quittingText));
    g_quittingWithSplicerShown = Kept(InLocaleCharset(g_quittingWithSplicerText));
    g_stoppingHeadShown = Kept(InLocaleCharset(g_stoppingHead));
    g_stoppingTailShown = Kept(InLocaleCharset(g_stoppingTail));
    g_program = program;
    g_notifyFd = notifyFd;
    struct sigaction action { };
    action.sa_handler = HandleStopSignal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: a stop takes effect at the next attempt, never by failing a transfer.
    action.sa_flags = SA_RESTART;
    for (const int signal : kStopSignals)
        ::sigaction(signal, &action, nullptr);
    // A signal that came before the handlers (held since update --all started this process) is
    // taken now, as a stop.
    SetStopSignalsHeld(false);
}

int StopSignal() { return g_stopSignal; }

int StopSignalCount() { return g_signalCount; }

void ForwardStopSignals(std::span<const pid_t> children, int withheld)
{
    const StopSignalsHeld held;
    g_forwardCount = static_cast<std::sig_atomic_t>(children.size());
    g_forwardTo = children.data();
    g_withheld = withheld;
}

void ForwardNoMore()
{
    const StopSignalsHeld held;
    g_forwardTo = nullptr;
    g_forwardCount = 0;
}

StopSignalsHeld::StopSignalsHeld() { SetStopSignalsHeld(true); }

StopSignalsHeld::~StopSignalsHeld() { SetStopSignalsHeld(false); }

void ResetStopSignalsInChild()
{
    for (const int signal : kStopSignals)
        std::signal(signal, SIG_DFL);
}

bool StopRequested(int) { return g_stopSignal != 0; }

AttemptUnderWay::AttemptUnderWay(int timeoutMs) { g_attemptTimeoutMs = timeoutMs; }

AttemptUnderWay::~AttemptUnderWay() { g_attemptTimeoutMs = 0; }

void NoteSplicerOpen(bool open) { g_splicerOpen = open; }

std::string StoppingAfterAttempt(long seconds) { return g_stoppingHead + std::to_string(seconds) + g_stoppingTail; }

void NoteProgressLineOpen(bool open) { g_progressLineOpen = open ? 1 : 0; }

std::string QuittingText(bool splicerOpen) { return splicerOpen ? g_quittingWithSplicerText : g_quittingText; }

void NoteUpdateUnderWay(const std::optional<std::string>& splicer)
{
    if (!splicer) {
        g_updateQuittingShown = nullptr;
        g_updateQuittingReport = nullptr;
        return;
    }
    const std::string text = Format(Tr("quitting at once: %s holds an incomplete update: update it again; the kernel "
                                       "releases the splicer's interface as the process ends"),
        splicer->c_str());
    g_updateQuittingReport = Kept(g_quittingReportHead + text + "\n");
    g_updateQuittingShown = Kept(InLocaleCharset(text));
}

void ReportStopsTo(int fd, const StopReports& reports)
{
    const std::string head = reports.stoppingHead.substr(0, kLongestStoppingHead);
    g_stoppingReportHead = Kept(head);
    g_stoppingReportHeadLength = head.size();
    g_quittingReport = Kept(reports.quitting);
    g_quittingWithSplicerReport = Kept(reports.quittingWithSplicer);
    g_quittingReportHead = reports.quittingHead;
    g_reportFd = fd;
}

std::string SignalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return Format(Tr("signal %d"), signal);
    }
}

std::string StoppedBy(int signal)
{
    return Untranslated([&] { return Format(Tr(kStoppedBy), SignalName(signal).c_str()); });
}
