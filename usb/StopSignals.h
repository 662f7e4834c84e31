// SPDX-License-Identifier: Apache-2.0
#pragma once
// SIGINT, SIGTERM and SIGHUP (Ctrl-C, a closed terminal, a logout, `systemctl stop`) stop a
// transfer before its next attempt, so the splicer is released and closed and the user is told
// what it received. A second signal quits at once.

#include <csignal>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Installs the handlers. `program` heads the lines the handler writes to stderr itself;
// `notifyFd`, when not -1, gets one byte at the first signal (a window's event loop listens).
void InstallStopSignals(const char* program, int notifyFd = -1);

// The first stop signal received, 0 before.
int StopSignal();
// How many stop signals came.
int StopSignalCount();

// From now on every stop signal is also passed on to the processes in `children` (0: not started
// yet), which run in process groups of their own that a terminal's Ctrl-C does not reach; this
// process then waits for them instead of quitting at a second signal. From the second signal on a
// child held by SIGSTOP is continued, so that it can take the signal; the third and later ones
// kill what has still not ended. `children` must stay where it is until ForwardNoMore. The first
// `withheld` signals are not passed on: the station's first one only ends its taking of splicers.
void ForwardStopSignals(std::span<const pid_t> children, int withheld = 0);
void ForwardNoMore();

// Holds the stop signals back while it lives: a child started meanwhile is recorded before a
// signal can miss it, and starts with them held until it has put its own handlers in place.
class StopSignalsHeld {
public:
    StopSignalsHeld();
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
};
// In a newly started child, before it runs tarvel-cli again: the default action for every stop
// signal, but still held, so that a signal passed on before the new program's handlers are in
// place waits for them instead of ending the process without its record.
void ResetStopSignalsInChild();

// The cancel check of every transfer and wait: true once a stop signal came.
bool StopRequested(int timeoutMs);

// One transfer attempt, from just before its cancel check until it returns: a signal meanwhile is
// answered with how long the attempt can take, and only then.
class AttemptUnderWay {
public:
    explicit AttemptUnderWay(int timeoutMs);
    ~AttemptUnderWay();
    AttemptUnderWay(const AttemptUnderWay&) = delete;
    AttemptUnderWay& operator=(const AttemptUnderWay&) = delete;
};

// Whether a splicer is open: only then does a second signal's last line speak of its interface.
void NoteSplicerOpen(bool open);
// The splicer an update is being sent to, as lines name it ("SN-B7 (001:002)"), until nullopt: a
// second signal meanwhile says that it holds an incomplete update and what to do.
void NoteUpdateUnderWay(const std::optional<std::string>& splicer);
// Whether a progress line stands on the terminal without its line end: a signal's answer then
// starts on a fresh line instead of running into it.
void NoteProgressLineOpen(bool open);

// The first signal's answer during a transfer attempt that can take `seconds` more, in the
// reader's language, once InstallStopSignals ran; update --all says it for each of its children.
std::string StoppingAfterAttempt(long seconds);
// The second signal's last word in the reader's language, once InstallStopSignals ran.
std::string QuittingText(bool splicerOpen);

// The lines a report pipe takes from the handler, made by the pipe's owner beforehand, since a
// handler may only write bytes made before it runs.
struct StopReports {
    // Heads the first signal's answer during an attempt; the handler adds the attempt's seconds
    // and '\n'.
    std::string stoppingHead;
    // The second signal's last word, whole lines: without and with a splicer open.
    std::string quitting;
    std::string quittingWithSplicer;
    // Heads a last word made later (an update under way's); the handler adds it and '\n'.
    std::string quittingHead;
};
// From now on the handler also writes `reports` to `fd` (update --all's children tell their
// parent so).
void ReportStopsTo(int fd, const StopReports& reports);

// "SIGTERM" and the like.
std::string SignalName(int signal);

// The cause of a job that a stop signal ended, as the history keeps it: "stopped by SIGINT".
std::string StoppedBy(int signal);
