// SPDX-License-Identifier: Apache-2.0
#pragma once
// SIGINT, SIGTERM and SIGHUP (Ctrl-C, a closed terminal, a logout, `systemctl stop`) stop a
// transfer before its next attempt, so the splicer is released and closed and the user is told
// what it received. A second signal quits at once.

#include <csignal>
#include <cstdint>
#include <string>

inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Installs the handlers. `program` heads the lines the handler writes to stderr itself;
// `notifyFd`, when not -1, gets one byte at the first signal (a window's event loop listens).
void InstallStopSignals(const char* program, int notifyFd = -1);

// The first stop signal received, 0 before.
int StopSignal();

// The cancel check of every transfer: true once a stop signal came. It is asked before each
// attempt and keeps that attempt's time-out, so the handler can say how long the stop can take.
bool StopRequested(int attemptTimeoutMs);

// "SIGTERM" and the like.
std::string SignalName(int signal);

// What the user is told after a stop.
std::string StoppedUpdateText(int signal, uint64_t completedTransfers, uint32_t blockCount);
std::string StoppedReadText(int signal);
