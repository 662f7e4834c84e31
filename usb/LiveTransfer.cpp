// SPDX-License-Identifier: Apache-2.0
#include "usb/LiveTransfer.h"

#include "formats/Catalogue.h"
#include "usb/SplicerLine.h"
#include "usb/TransferPace.h"

#include <algorithm>

namespace {

using ull = unsigned long long;

// Failed attempts from this many on bring the cable hint, as the outcome line's retries do.
constexpr uint64_t kCableHintAfterFailures = 3;

double SecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// "attempt 3 of 50", perhaps with the cable hint.
std::string AttemptText(const TransferLook& look)
{
    const std::string attempt = Format(Tr("attempt %llu of %d"), ull{look.attempt}, kTransferAttempts);
    if (look.failedAttempts < kCableHintAfterFailures)
        return attempt;
    // TRANSLATORS: "attempt 4 of 50: check the cable and hub".
    return Format(Tr("%s: check the cable and hub"), attempt.c_str());
}

}  // namespace

uint64_t TransferLook::Blocks(const TransferSubject& subject) const
{
    // An update's first event is its header, which carries no block.
    const uint64_t blocks = subject.isUpdate ? (completed ? completed - 1 : 0) : completed;
    return std::min(blocks, subject.blocks);
}

std::string LiveTransferLine(const TransferSubject& subject, const TransferLook& look)
{
    const std::string name = SplicerName(subject.splicer);
    if (look.stopping) {
        const double left = std::max(0.0, look.timeoutMs / 1000.0 - look.waited);
        // TRANSLATORS: "001:002  program update  stopping: the splicer has up to 0:38 to answer this attempt".
        return Format(Tr("%s  %s  stopping: the splicer has up to %s to answer this attempt"), name.c_str(),
            subject.job.c_str(), MinutesSeconds(left).c_str());
    }
    if (look.waited > kWaitSaidAfterSeconds) {
        std::string transfer = TransferUnderWay(look.completed, subject.blocks, subject.isUpdate);
        if (look.attempt > 1)
            transfer = Format(Tr("%s, %s"), transfer.c_str(), AttemptText(look).c_str());
        // TRANSLATORS: "001:002  program update  waiting for the splicer to answer block 500 of 16384, attempt 3
        // of 50: 0:12 so far, up to 0:50 per attempt".
        return Format(Tr("%s  %s  waiting for the splicer to answer %s: %s so far, up to %s per attempt"), name.c_str(),
            subject.job.c_str(), transfer.c_str(), MinutesSeconds(look.waited).c_str(),
            MinutesSeconds(look.timeoutMs / 1000.0).c_str());
    }
    const uint64_t done = look.Blocks(subject);
    const uint64_t total = subject.blocks;
    const uint64_t percent = total ? done * 100 / total : 100;
    // TRANSLATORS: "001:002  program update  37 %  6062 of 16384 blocks".
    std::string line = Format(Tr("%s  %s  %llu %%  %llu of %llu blocks"), name.c_str(), subject.job.c_str(),
        ull{percent}, ull{done}, ull{total});
    // The pace holds while a transfer is tried again, where no block moves.
    if (const std::optional<TransferPace> pace = PaceOf(done, total, subject.blockBytes, look.paced))
        line += Format(
            Tr("  %.0f KiB/s  %s left"), pace->bytesPerSecond / 1024.0, MinutesSeconds(pace->secondsLeft).c_str());
    if (look.attempt > 1)
        line += "  " + AttemptText(look);
    return line;
}

LiveTransfer::LiveTransfer()
    : m_start(Clock::now())
    , m_eventSeenAt(m_start)
    , m_attemptSeenAt(m_start)
{
}

TransferLook LiveTransfer::Look(bool stopping)
{
    const Clock::time_point now = Clock::now();
    // Loaded in this order, every count is at least as new as the one before it.
    const uint64_t events = m_events.load(std::memory_order_acquire);
    const uint64_t atEvent = m_attemptsAtEvent.load(std::memory_order_acquire);
    const uint64_t attempts = std::max(m_attempts.load(std::memory_order_acquire), atEvent);
    if (events != m_seenEvents) {
        m_seenEvents = events;
        m_eventSeenAt = now;
    }
    if (attempts != m_seenAttempts) {
        m_seenAttempts = attempts;
        m_attemptSeenAt = now;
    }
    TransferLook look;
    look.completed = events;
    look.attempt = attempts - atEvent;
    // Each completed transfer took one attempt that did not fail; the one under way has not failed yet.
    const uint64_t failedBefore = atEvent > events ? atEvent - events : 0;
    look.failedAttempts = failedBefore + (look.attempt > 1 ? look.attempt - 1 : 0);
    look.waited = look.attempt ? SecondsBetween(m_attemptSeenAt, now) : 0;
    look.paced = SecondsBetween(m_start, m_eventSeenAt);
    look.timeoutMs = m_timeoutMs.load(std::memory_order_relaxed);
    look.stopping = stopping;
    return look;
}
