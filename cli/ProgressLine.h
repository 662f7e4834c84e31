// SPDX-License-Identifier: Apache-2.0
#pragma once
// A one-line progress display on stderr for a terminal: the window's splicer line with a bar,
// redrawn from a thread of its own, so that a splicer that keeps an attempt waiting is said while
// it waits. Started by `update --all`, it also reports where the transfer stands to the parent's
// pipe (`--report-fd`), for the parent to draw.

#include "usb/LiveTransfer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// A progress line on a terminal is redrawn at most this often.
inline constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

class ProgressLine {
public:
    // The transfer of `subject`. Draws nothing unless `enabled` (stderr is a terminal); reports to
    // `reportFd`, the parent's pipe, unless it is -1.
    ProgressLine(const TransferSubject& subject, bool enabled, int reportFd = -1);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // For the transfer: counts its events and attempts, and asks `stop` before each attempt.
    TransferWatch Watch(bool (*stop)(int timeoutMs)) { return m_live.Watch(stop); }
    // Clears the line so that the texts that follow start on a clean line, and sends the last report.
    void Finish();

    // The line as it is drawn at `look`: the window's splicer line, with a bar after the job's name
    // when `columns` (unknown: none) leave room for it, cut to `columns` so that it never wraps.
    // update --all draws its lines with it.
    static std::string Render(const TransferSubject& subject, const TransferLook& look, std::optional<size_t> columns);

private:
    void Follow();

    TransferSubject m_subject;
    bool m_enabled;
    int m_reportFd = -1;
    LiveTransfer m_live;
    bool m_drawn = false;
    // The display runs on a thread of its own, so that the line and the reports go on while an
    // attempt hangs.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_end = false;
    std::thread m_follower;
};
