// SPDX-License-Identifier: Apache-2.0
#pragma once
// A one-line progress bar on stderr for a terminal: blocks done / total, rate and time left.
// Started by `update --all`, it also reports its count to the parent's pipe (`--report-fd`), for
// the parent to draw.

#include "usb/SplicerIdentity.h"

#include <atomic>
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
    // The transfer of `totalBlocks` with `splicer`. Draws nothing unless `enabled`
    // (stderr is a terminal); reports to `reportFd`, the parent's pipe, unless it is -1.
    ProgressLine(
        const SplicerIdentity& splicer, uint64_t totalBlocks, uint64_t blockBytes, bool enabled, int reportFd = -1);
    ~ProgressLine();

    void Advance();
    // Clears the line so that the texts that follow start on a clean line, and sends the last report.
    void Finish();

    // The line as it is drawn after `done` blocks in `elapsed`: the window's splicer line, with a
    // bar after the splicer's name when `columns` (unknown: none) leave room for it, cut to `columns` so
    // that it never wraps. update --all draws its lines with it.
    static std::string Render(const SplicerIdentity& splicer, uint64_t done, uint64_t total, uint64_t blockBytes,
        std::chrono::duration<double> elapsed, std::optional<size_t> columns);

private:
    void Report();

    SplicerIdentity m_splicer;
    uint64_t m_total;
    uint64_t m_blockBytes;
    bool m_enabled;
    bool m_drawn = false;
    std::atomic<uint64_t> m_done = 0;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
    int m_reportFd = -1;
    // The reports come from a thread of their own, so that the count reaches the parent also while
    // the next attempt hangs.
    std::mutex m_reportMutex;
    std::condition_variable m_reportWake;
    bool m_reportEnd = false;
    std::thread m_reporter;
};
