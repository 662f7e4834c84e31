// SPDX-License-Identifier: Apache-2.0
#pragma once
// A transfer as its displays follow it, the window's splicer line and tarvel-cli's progress line
// alike. The thread that transfers only counts, through the watch: its events and its attempts.
// A display looks at the counts on a thread of its own, at its own pace, notes when they last
// moved, and says in one line where the transfer stands: how far it came, a block tried again, a
// splicer that keeps it waiting, or a stop under way, each with how long it can take at most.

#include "usb/SplicerIdentity.h"
#include "usb/UsbLink.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// What the line is about: "001:002  program update".
struct TransferSubject {
    SplicerIdentity splicer;
    std::string job;  // JobTitle of the job: "program update", "frame read-back"
    uint64_t blocks = 0;  // data blocks of the whole transfer
    uint64_t blockBytes = 0;
    bool isUpdate = true;
};

// Where the transfer stood at one look.
struct TransferLook {
    uint64_t completed = 0;  // transfers announced: an update's header counts as the first
    uint64_t attempt = 0;  // of the transfer under way, from 1; 0 before its first
    uint64_t failedAttempts = 0;  // over the whole transfer so far
    double waited = 0;  // seconds the attempt under way has gone without an answer
    double paced = 0;  // seconds from the start to the last transfer that completed
    int timeoutMs = 0;  // of the attempt under way
    bool stopping = false;

    // Data blocks done.
    uint64_t Blocks(const TransferSubject& subject) const;
};

// A wait this long is said in words.
inline constexpr double kWaitSaidAfterSeconds = 2.0;

// The line at `look`: the progress, "attempt 3 of 50" while a transfer is tried again (with the
// cable hint from the third failed attempt on), the wait for the splicer, or the stop.
std::string LiveTransferLine(const TransferSubject& subject, const TransferLook& look);

class LiveTransfer {
public:
    LiveTransfer();

    // For the thread that transfers: counts each event, and each attempt before it asks `stop`
    // (any callable taking the attempt's time-out), which is kept by value so that the check per
    // attempt stays one call.
    template <typename Stop> TransferWatch Watch(Stop stop)
    {
        return {
            [this] {
                m_attemptsAtEvent.store(m_attempts.load(std::memory_order_relaxed), std::memory_order_release);
                m_events.store(m_events.load(std::memory_order_relaxed) + 1, std::memory_order_release);
            },
            [this, stop = std::move(stop)](int timeoutMs) {
                m_timeoutMs.store(timeoutMs, std::memory_order_relaxed);
                m_attempts.store(m_attempts.load(std::memory_order_relaxed) + 1, std::memory_order_release);
                return stop(timeoutMs);
            },
        };
    }

    // For one display thread: where the transfer stands now. The time of an attempt and the pace
    // are as this thread saw the counts move, at most one look late.
    TransferLook Look(bool stopping);
    // Events announced so far; any thread.
    uint64_t Announced() const { return m_events.load(std::memory_order_acquire); }

private:
    using Clock = std::chrono::steady_clock;
    // Written by the thread that transfers only: plain stores, no read-modify-write per block.
    std::atomic<uint64_t> m_events{0};
    std::atomic<uint64_t> m_attempts{0};
    std::atomic<uint64_t> m_attemptsAtEvent{0};
    std::atomic<int> m_timeoutMs{0};

    // The display's notes.
    Clock::time_point m_start;
    uint64_t m_seenEvents = 0;
    uint64_t m_seenAttempts = 0;
    Clock::time_point m_eventSeenAt;
    Clock::time_point m_attemptSeenAt;
};
