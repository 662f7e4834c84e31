// SPDX-License-Identifier: Apache-2.0
#include "cli/ProgressLine.h"

#include "cli/ChildReport.h"
#include "cli/StandardOutput.h"
#include "formats/Catalogue.h"
#include "usb/SplicerLine.h"
#include "usb/StopSignals.h"
#include "usb/TransferPace.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kBarWidth = 30;
constexpr auto kReportInterval = std::chrono::milliseconds(50);

}  // namespace

ProgressLine::ProgressLine(
    const SplicerIdentity& splicer, uint64_t totalBlocks, uint64_t blockBytes, bool enabled, int reportFd)
    : m_splicer(splicer)
    , m_total(totalBlocks)
    , m_blockBytes(blockBytes)
    , m_enabled(enabled)
    , m_start(std::chrono::steady_clock::now())
    , m_lastDraw(m_start)
    , m_reportFd(reportFd)
{
    if (m_reportFd < 0)
        return;
    // The stop signals stay with the thread that transfers.
    const StopSignalsHeld held;
    m_reporter = std::thread([this] { Report(); });
}

ProgressLine::~ProgressLine() { Finish(); }

std::string ProgressLine::Render(const SplicerIdentity& splicer, uint64_t done, uint64_t total, uint64_t blockBytes,
    std::chrono::duration<double> elapsed, std::optional<size_t> columns)
{
    std::string line = TransferProgressLine(splicer, done, total, PaceOf(done, total, blockBytes, elapsed.count()));
    const double fraction = total ? double(std::min(done, total)) / double(total) : 1.0;
    const int filled = static_cast<int>(fraction * kBarWidth);
    const std::string bar = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]  ";
    // After the splicer's name and its two blanks: "001:002  [####......]  28 %  ...".
    const size_t afterAddress = SplicerName(splicer).size() + 2;
    if (!columns || TextColumns(line) + bar.size() < *columns)
        line.insert(std::min(afterAddress, line.size()), bar);
    // One column short of the width: a line that fills it would make some terminals wrap.
    if (columns && *columns > 1)
        line = CutToColumns(line, *columns - 1);
    return line;
}

void ProgressLine::Advance()
{
    const uint64_t done = ++m_done;
    if (!m_enabled)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (m_drawn && now - m_lastDraw < kRedrawInterval && done != m_total)
        return;
    m_lastDraw = now;
    std::fprintf(stderr, "\r%s\033[K",
        Render(m_splicer, done, m_total, m_blockBytes, now - m_start, TerminalColumns(STDERR_FILENO)).c_str());
    std::fflush(stderr);
    m_drawn = true;
    NoteProgressLineOpen(true);
}

// The first report at once, then each new count at most every kReportInterval, the last at Finish.
void ProgressLine::Report()
{
    std::optional<uint64_t> reported;
    std::unique_lock lock(m_reportMutex);
    for (;;) {
        const bool end = m_reportEnd;
        const uint64_t done = m_done;
        if (done != reported) {
            reported = done;
            const std::string line = ProgressReport(done, m_total);
            // A parent that went away only costs the reports; the transfer goes on.
            if (::write(m_reportFd, line.data(), line.size()) < 0)
                return;
        }
        if (end)
            return;
        m_reportWake.wait_for(lock, kReportInterval, [this] { return m_reportEnd; });
    }
}

void ProgressLine::Finish()
{
    if (m_reporter.joinable()) {
        {
            const std::lock_guard lock(m_reportMutex);
            m_reportEnd = true;
        }
        m_reportWake.notify_one();
        m_reporter.join();
    }
    if (m_drawn)
        std::fprintf(stderr, "\r\033[K");
    m_drawn = false;
    NoteProgressLineOpen(false);
}
