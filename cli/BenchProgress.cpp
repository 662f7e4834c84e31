// SPDX-License-Identifier: Apache-2.0
#include "cli/BenchProgress.h"

#include "cli/ProgressLine.h"
#include "cli/StandardOutput.h"
#include "formats/Catalogue.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unistd.h>

// Keeps a block of lines on stderr and redraws it in place with terminal escape sequences. Draw
// moves the cursor up over the last block, writes the new lines over it and remembers how many it
// wrote; Clear uses that count to wipe the block. The count holds only while nothing else prints
// in between, so other output needs a Clear first.
std::string TallyText(size_t done, size_t failed, size_t running)
{
    return Format(Tr("%zu done, %zu failed, %zu running"), done, failed, running);
}

BenchProgress::BenchProgress(bool enabled)
    : m_enabled(enabled)
{
}

void BenchProgress::Draw(const std::vector<BenchLine>& lines, bool force, const std::string& footer)
{
    const auto now = std::chrono::steady_clock::now();
    // After a Clear m_drawn is false, so the next drawing comes at once, however recent the last
    // one was.
    if (!m_enabled || (!force && m_drawn && now - m_lastDraw < kRedrawInterval))
        return;
    m_lastDraw = now;
    const std::optional<size_t> columns = TerminalColumns(STDERR_FILENO);
    const auto cut = [&columns](const std::string& line) {
        return columns && *columns > 1 ? CutToColumns(line, *columns - 1) : line;
    };
    std::vector<std::string> shown;
    // One row stays for the cursor under the drawing, and one for the tally.
    const std::optional<size_t> rows = TerminalRows(STDERR_FILENO);
    // Taking at least 3 rows keeps room at 1 or more, so that room - 1 below cannot wrap round. 24
    // rows with a footer leave 22 lines.
    const size_t room = rows ? std::max<size_t>(*rows, 3) - 1 - (footer.empty() ? 0 : 1) : lines.size();
    // The summing line takes a row of its own: 30 splicers in a room of 22 show 21 lines and "...
    // and 9 more".
    const size_t whole = lines.size() <= room ? lines.size() : room - 1;
    for (size_t i = 0; i < whole; ++i) {
        const BenchLine& line = lines[i];
        shown.push_back(line.reported && !line.failed
                ? ProgressLine::Render(line.subject, line.look, columns)
                : cut(SplicerName(line.subject.splicer) + "  " + (line.failed ? Tr("failed") : Tr("starting"))));
    }
    if (whole < lines.size()) {
        size_t done = 0;
        size_t failed = 0;
        for (size_t i = whole; i < lines.size(); ++i) {
            failed += lines[i].failed;
            done += lines[i].Done();
        }
        const size_t more = lines.size() - whole;
        shown.push_back(
            cut(Format(Tr("... and %zu more: %s"), more, TallyText(done, failed, more - done - failed).c_str())));
    }
    if (!footer.empty())
        shown.push_back(cut(footer));
    std::string text = m_drawnLines ? "\033[" + std::to_string(m_drawnLines) + "A" : "";
    for (const std::string& line : shown)
        text += "\r" + line + "\033[K\n";
    // What a shorter drawing leaves under it goes.
    if (shown.size() < m_drawnLines)
        text += "\033[J";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    m_drawnLines = shown.size();
    m_drawn = true;
}

void BenchProgress::Clear()
{
    if (m_drawnLines)
        std::fprintf(stderr, "\033[%zuA\r\033[J", m_drawnLines);
    std::fflush(stderr);
    m_drawnLines = 0;
    m_drawn = false;
}
