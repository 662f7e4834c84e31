// SPDX-License-Identifier: Apache-2.0
#pragma once
// SIGINT, SIGTERM and SIGHUP (Ctrl-C, a closed terminal, a logout, `systemctl stop`) stop a
// transfer before its next attempt, so the splicer is released and closed and the user is told
// what it received. A second signal quits at once.

#include <csignal>
#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>

inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Installs the handlers. `program` heads the lines the handler writes to stderr itself;
// `notifyFd`, when not -1, gets one byte at the first signal (a window's event loop listens).
void InstallStopSignals(const char* program, int notifyFd = -1);

// The first stop signal received, 0 before.
int StopSignal();

// From now on every stop signal is also passed on to the processes in `children` (0: not started
// yet), which run in process groups of their own that a terminal's Ctrl-C does not reach; this
// process then waits for them instead of quitting at a second signal. `children` must stay where
// it is until ForwardNoMore.
void ForwardStopSignals(std::span<const pid_t> children);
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
// In a newly started child: the default action for every stop signal, no longer held.
void ResetStopSignalsInChild();

// The cancel check of every transfer: true once a stop signal came. It is asked before each
// attempt and keeps that attempt's time-out, so the handler can say how long the stop can take.
bool StopRequested(int attemptTimeoutMs);

// "SIGTERM" and the like.
std::string SignalName(int signal);
