// SPDX-License-Identifier: Apache-2.0
#include "usb/StopSignals.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stopSignal = 0;
volatile std::sig_atomic_t g_attemptTimeoutMs = 0;
const char* g_program = "tarvel";
int g_notifyFd = -1;

// Only async-signal-safe calls from here on: write(2) and _exit(2).
void Put(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

void PutNumber(long value)
{
    char digits[24];
    size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && at > 0);
    (void)!::write(STDERR_FILENO, digits + at, sizeof digits - at);
}

void OnStopSignal(int signal)
{
    if (g_stopSignal != 0) {
        Put(g_program);
        Put(": quitting at once; the kernel releases the splicer's interface as the process ends\n");
        ::_exit(128 + signal);
    }
    g_stopSignal = signal;
    if (g_notifyFd >= 0)
        (void)!::write(g_notifyFd, "s", 1);
    if (g_attemptTimeoutMs > 0) {
        Put(g_program);
        Put(": stopping when the current transfer attempt ends, which can take up to ");
        PutNumber(g_attemptTimeoutMs / 1000);
        Put(" s; no retry follows. A second signal quits at once.\n");
    }
}

}  // namespace

void InstallStopSignals(const char* program, int notifyFd)
{
    g_program = program;
    g_notifyFd = notifyFd;
    struct sigaction action { };
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: a stop takes effect at the next attempt, never by failing a transfer.
    action.sa_flags = SA_RESTART;
    for (const int signal : kStopSignals)
        ::sigaction(signal, &action, nullptr);
}

int StopSignal() { return g_stopSignal; }

bool StopRequested(int attemptTimeoutMs)
{
    if (g_stopSignal != 0)
        return true;
    g_attemptTimeoutMs = attemptTimeoutMs;
    return false;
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
        return "signal " + std::to_string(signal);
    }
}

std::string StoppedUpdateText(int signal, uint64_t completedTransfers, uint32_t blockCount)
{
    const std::string stopped = "stopped by " + SignalName(signal);
    if (completedTransfers == 0)
        return stopped + " before anything was sent; the splicer is released and closed";
    // The header comes first; the end block after the last data block is not a block of the file.
    const uint64_t blocks = std::min<uint64_t>(completedTransfers - 1, blockCount);
    return stopped + ": " + std::to_string(blocks) + " of " + std::to_string(blockCount)
        + " blocks were sent, so the splicer holds an incomplete update; it is released and closed";
}

std::string StoppedReadText(int signal)
{
    return "stopped by " + SignalName(signal) + ": nothing was saved; the splicer is released and closed";
}
