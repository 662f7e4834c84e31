// SPDX-License-Identifier: Apache-2.0
#pragma once
// update --all's progress on a terminal: a line per splicer under each other, redrawn in place.

#include "usb/SplicerIdentity.h"

#include <chrono>
#include <cstdint>
#include <vector>

// How far one splicer's update has come, as its child reports it.
struct BenchLine {
    SplicerIdentity splicer;
    uint64_t done = 0;
    uint64_t total = 0;  // 0 until the child's first report
    bool failed = false;  // its child ended without the whole update
};

class BenchProgress {
public:
    explicit BenchProgress(bool enabled);

    // Redraws when kRedrawInterval has passed since the last drawing, or when `force`.
    void Draw(const std::vector<BenchLine>& lines, bool force);
    // Removes the lines, so the summary starts where they began.
    void Clear(size_t lines);

private:
    bool m_enabled;
    bool m_drawn = false;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
};
