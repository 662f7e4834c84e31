// SPDX-License-Identifier: Apache-2.0
#include "cli/BenchProgress.h"

#include "cli/ProgressLine.h"
#include "formats/Catalogue.h"
#include "usb/UpdateStream.h"

#include <cstdio>
#include <string>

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
    for (const BenchLine& line : lines) {
        const std::string shown = line.failed ? std::string(Tr("failed"))
            : line.total                      ? ProgressLine::Render(line.done, line.total, kBlockSize, now - m_start)
                                              : std::string(Tr("starting"));
        text += "\r" + AddressText(line.address) + "  " + shown + "\033[K\n";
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
