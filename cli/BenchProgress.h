// SPDX-License-Identifier: Apache-2.0
#pragma once
// A bench's progress on a terminal (update --all, the station): a line per splicer under each
// other, and perhaps a tally under them, redrawn in place. Never more lines than the screen has
// rows, each cut to its width, so that a redrawing never scrolls and the scrollback never fills
// with copies of it.

#include "usb/LiveTransfer.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// How far one splicer's update has come, as its child reports it.
struct BenchLine {
    TransferSubject subject;  // the splicer; the job and its blocks from the child's first report
    TransferLook look;
    bool reported = false;  // the child's first report came
    bool failed = false;  // its child ended without the whole update

    bool Done() const { return reported && !failed && look.Blocks(subject) >= subject.blocks; }
};

// "3 done, 1 failed, 2 running", in the reader's language.
std::string TallyText(size_t done, size_t failed, size_t running);

class BenchProgress {
public:
    explicit BenchProgress(bool enabled);

    // Draws `lines` and under them `footer` (none when empty) over the last drawing, when
    // kRedrawInterval has passed since it, or when `force`. The lines that do not fit the screen
    // are summed up on one line: "... and 16 more: 4 done, 0 failed, 12 running".
    void Draw(const std::vector<BenchLine>& lines, bool force, const std::string& footer = {});
    // Removes the drawing, so that what is said next starts where it began.
    void Clear();

private:
    bool m_enabled;
    size_t m_drawnLines = 0;
    bool m_drawn = false;
    std::chrono::steady_clock::time_point m_lastDraw;
};
