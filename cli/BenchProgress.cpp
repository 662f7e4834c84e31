// SPDX-License-Identifier: Apache-2.0
#include "cli/BenchProgress.h"

#include "cli/ProgressLine.h"
#include "cli/StandardOutput.h"
#include "formats/Catalogue.h"
#include "usb/UpdateStream.h"

#include <cstdio>
#include <string>
#include <unistd.h>

BenchProgress::BenchProgress(bool enabled)
    : m_enabled(enabled)
    , m_start(std::chrono::steady_clock::now())
{
}

void BenchProgress::Draw(const std::vector<BenchLine>& lines, bool force)
{
    const auto now = std::chrono::steady_clock::now();
    if (!m_enabled || (!force && m_drawn && now - m_lastDraw < kRedrawInterval))
        return;
    m_lastDraw = now;
    std::string text = m_drawn ? "\033[" + std::to_string(lines.size()) + "A" : "";
    const std::optional<size_t> columns = TerminalColumns(STDERR_FILENO);
    for (const BenchLine& line : lines) {
        std::string shown = line.total && !line.failed
            ? ProgressLine::Render(line.splicer, line.done, line.total, kBlockSize, now - m_start, columns)
            : SplicerName(line.splicer) + "  " + (line.failed ? Tr("failed") : Tr("starting"));
        text += "\r" + shown + "\033[K\n";
    }
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    m_drawn = true;
}

void BenchProgress::Clear(size_t lines)
{
    if (m_drawn)
        std::fprintf(stderr, "\033[%zuA\r\033[J", lines);
    std::fflush(stderr);
    m_drawn = false;
}
