// SPDX-License-Identifier: Apache-2.0
#include "cli/ProgressLine.h"

#include "cli/ChildReport.h"
#include "cli/StandardOutput.h"
#include "usb/StopSignals.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {
constexpr int kBarWidth = 30;

}  // namespace

ProgressLine::ProgressLine(const TransferSubject& subject, bool enabled, int reportFd)
    : m_subject(subject)
    , m_enabled(enabled)
    , m_reportFd(reportFd)
{
    if (!m_enabled && m_reportFd < 0)
        return;
    // The stop signals stay with the thread that transfers.
    const StopSignalsHeld held;
    m_follower = std::thread([this] { Follow(); });
}

ProgressLine::~ProgressLine() { Finish(); }

std::string ProgressLine::Render(
    const TransferSubject& subject, const TransferLook& look, std::optional<size_t> columns)
{
    std::string line = LiveTransferLine(subject, look);
    const uint64_t done = look.Blocks(subject);
    const double fraction = subject.blocks ? double(done) / double(subject.blocks) : 1.0;
    const int filled = static_cast<int>(fraction * kBarWidth);
    const std::string bar = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]  ";
    // After the splicer's name and the job's: "001:002  program update  [####......]  28 %  ...".
    const size_t afterJob = SplicerName(subject.splicer).size() + 2 + subject.job.size() + 2;
    if (!columns || TextColumns(line) + bar.size() < *columns)
        line.insert(std::min(afterJob, line.size()), bar);
    // One column short of the width: a line that fills it would make some terminals wrap.
    if (columns && *columns > 1)
        line = CutToColumns(line, *columns - 1);
    return line;
}

// A look each kRedrawInterval: drawn on the terminal, and reported to the parent when it changed.
void ProgressLine::Follow()
{
    std::optional<std::string> reported;
    std::unique_lock lock(m_mutex);
    for (;;) {
        const bool end = m_end;
        const TransferLook look = m_live.Look(StopSignal() != 0);
        if (m_reportFd >= 0) {
            const std::string report = ProgressReport(m_subject, look);
            // A parent that went away only costs the reports; the transfer goes on.
            if (report != reported && ::write(m_reportFd, report.data(), report.size()) < 0)
                m_reportFd = -1;
            reported = report;
        }
        // The last look is drawn too: a terminal's log keeps how far the transfer came.
        if (m_enabled) {
            std::fprintf(stderr, "\r%s\033[K", Render(m_subject, look, TerminalColumns(STDERR_FILENO)).c_str());
            std::fflush(stderr);
            m_drawn = true;
            NoteProgressLineOpen(true);
        }
        if (end)
            return;
        m_wake.wait_for(lock, kRedrawInterval, [this] { return m_end; });
    }
}

void ProgressLine::Finish()
{
    if (m_follower.joinable()) {
        {
            const std::lock_guard lock(m_mutex);
            m_end = true;
        }
        m_wake.notify_one();
        m_follower.join();
    }
    if (m_drawn)
        std::fprintf(stderr, "\r\033[K");
    m_drawn = false;
    NoteProgressLineOpen(false);
}
