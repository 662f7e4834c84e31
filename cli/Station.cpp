// SPDX-License-Identifier: Apache-2.0
#include "cli/Station.h"

#include "cli/BenchChildren.h"
#include "cli/BenchProgress.h"
#include "cli/Report.h"
#include "files/Sha256.h"
#include "formats/Catalogue.h"
#include "usb/PlugMonitor.h"
#include "usb/SplicerList.h"
#include "usb/StopSignals.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <list>
#include <map>
#include <poll.h>
#include <sys/wait.h>

namespace {

// What a station's splicer left with an incomplete update needs.
constexpr const char* kPlugAgain = N_("plug it in again to update it again");

// Splicers updated at once, at most; one plugged beyond them waits for the next look.
constexpr size_t kChildSlots = 64;
// Without udev the buses are looked at twice a second; with it, at its events, and every 10 s the
// device nodes, in case an event was missed.
constexpr auto kLookInterval = std::chrono::milliseconds(500);
constexpr auto kSafetyLookInterval = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

// What became of a splicer plugged in at an address, for as long as it stays plugged: it could not
// be used (and is looked at again), or it was taken (updated, or said to be updated already).
enum class PlugState { CannotUse, Taken };

// "14:05", the local time of day.
std::string TimeOfDay(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

class StationRun {
public:
    StationRun(const StationRequest& request, const ReadOnce& input, const Printer& printer)
        : m_request(request)
        , m_update{request.path, request.mode, &input, printer.Asked().trace}
        , m_printer(printer)
        , m_progress(printer.DrawsProgress())
    {
        if (std::unique_ptr<PlugMonitor> monitor = PlugMonitor::Open())
            m_plugs = std::make_unique<PlugListener>(std::move(monitor));
    }

    int Run();

private:
    bool Taking() const { return StopSignalCount() == 0 && (!m_request.count || m_started < *m_request.count); }
    size_t Running() const { return m_started - m_ended; }
    void Look(bool unlessNodesChanged);
    // The splicers that could not be used looked at again, without a bus scan.
    void LookAgainAtTheRefused();
    void Consider(const ListedSplicer& splicer);
    void Start(const ListedSplicer& splicer);
    void Ended(BenchChild& child);
    void TakeReports(const std::vector<pollfd>& fds);
    // A line that stays, above the drawing.
    void Say(const std::string& line);
    void Draw();
    int Status();

    const StationRequest& m_request;
    const BenchUpdate m_update;
    const Printer& m_printer;
    BenchProgress m_progress;
    std::unique_ptr<PlugListener> m_plugs;
    std::array<pid_t, kChildSlots> m_pids{};
    std::list<BenchChild> m_children;  // where the signal forwarding finds their slots: never moved
    std::vector<ListedSplicer> m_found;  // the splicers at the last look
    std::map<DeviceAddress, PlugState> m_plugged;  // and what became of each
    std::vector<std::string> m_deviceNodes;
    std::map<std::string, std::chrono::system_clock::time_point> m_updated;  // by serial: done, and when
    size_t m_started = 0;
    size_t m_ended = 0;
    size_t m_done = 0;
    size_t m_cannotUse = 0;  // plugs that were never used
    bool m_saidStopping = false;
    Clock::time_point m_lastLook;
};

void StationRun::Say(const std::string& line)
{
    m_progress.Clear();
    m_printer.Summary(line + "\n");
    std::fflush(stdout);
}

void StationRun::Draw()
{
    std::vector<BenchLine> lines;
    for (const BenchChild& child : m_children)
        if (!child.ended)
            lines.push_back(child.line);
    std::string tally = TallyText(m_done, m_ended - m_done, Running());
    if (!Taking())
        tally += Tr("; no new splicer is taken");
    m_progress.Draw(lines, false, tally);
}

void StationRun::Look(bool unlessNodesChanged)
{
    m_lastLook = Clock::now();
    std::vector<std::string> nodes = DeviceNodes();
    if (unlessNodesChanged && nodes == m_deviceNodes)
        return;
    m_deviceNodes = std::move(nodes);
    std::vector<ListedSplicer> found = LookAtSplicers();
    SortByAddress(found);
    std::map<DeviceAddress, PlugState> plugged;
    for (const ListedSplicer& splicer : found)
        if (const auto known = m_plugged.find(splicer.address); known != m_plugged.end())
            plugged.insert(*known);
    m_plugged = std::move(plugged);
    m_found = std::move(found);
    for (const ListedSplicer& splicer : m_found)
        Consider(splicer);
}

void StationRun::LookAgainAtTheRefused()
{
    std::vector<ListedSplicer> refused;
    for (const ListedSplicer& splicer : m_found)
        if (const auto plugged = m_plugged.find(splicer.address);
            plugged != m_plugged.end() && plugged->second == PlugState::CannotUse)
            refused.push_back(splicer);
    for (const ListedSplicer& splicer : LookAgain(refused))
        Consider(splicer);
}

// A splicer at the last look: a new plug, or one that could not be used before and perhaps now can
// (a busy one whose program let it go, which udev tells).
void StationRun::Consider(const ListedSplicer& splicer)
{
    const auto known = m_plugged.find(splicer.address);
    const bool triedBefore = known != m_plugged.end();
    if ((triedBefore && known->second != PlugState::CannotUse) || !Taking())
        return;
    if (splicer.access != SplicerAccess::Ok) {
        if (!triedBefore) {
            m_plugged[splicer.address] = PlugState::CannotUse;
            ++m_cannotUse;
            Say(SplicerName(splicer) + "  " + AccessText(splicer) + "\n  "
                + Tr("it is tried again when it is plugged in again or let go"));
        }
        return;
    }
    if (splicer.serial && !m_request.again)
        if (const auto updated = m_updated.find(*splicer.serial); updated != m_updated.end()) {
            m_plugged[splicer.address] = PlugState::Taken;
            Say(Format(Tr("%s  already updated at %s in this station; --again updates it again"),
                SplicerName(splicer).c_str(), TimeOfDay(updated->second).c_str()));
            return;
        }
    if (triedBefore)
        --m_cannotUse;
    Start(splicer);
}

void StationRun::Start(const ListedSplicer& splicer)
{
    const auto slot = std::find(m_pids.begin(), m_pids.end(), 0);
    if (slot == m_pids.end())
        return;  // not marked as seen: the next look takes it
    BenchChild& child = m_children.emplace_back();
    child.splicer = splicer;
    child.line.subject.splicer = splicer;
    m_plugged[splicer.address] = PlugState::Taken;
    ++m_started;
    if (!splicer.serial)
        Say(Format(
            Tr("%s  has no serial number: each of its plugs counts as a new splicer"), SplicerName(splicer).c_str()));
    else if (!m_printer.DrawsProgress())
        Say(Format(Tr("%s  updating"), SplicerName(splicer).c_str()));
    if (!StartBenchChild(child, *slot, m_update, std::nullopt)) {
        child.failure = Format(Tr("cannot start a process: %s"), ErrorText(errno).c_str());
        child.ended = true;
        child.line.failed = true;
        Ended(child);
    }
}

void StationRun::Ended(BenchChild& child)
{
    ++m_ended;
    if (child.failure.empty()) {
        ++m_done;
        if (child.splicer.serial)
            m_updated[*child.splicer.serial] = std::chrono::system_clock::now();
    }
    Say(SummaryLine(child, kPlugAgain));
    if (!child.record.empty())
        m_printer.Record(child.record);
    if (!child.notInHistory.empty())
        m_printer.Note(child.notInHistory);
}

void StationRun::TakeReports(const std::vector<pollfd>& fds)
{
    Said said;
    for (BenchChild& child : m_children)
        if (!child.ended && TakeFromChild(child, fds, said))
            Ended(child);
    SayAtOnce(said, m_progress, m_printer);
}

int StationRun::Run()
{
    // The first stop signal ends the taking of splicers and is this process's alone; the second is
    // passed on, as update --all passes on its first.
    ForwardStopSignals(m_pids, 1);
    Look(false);
    for (;;) {
        if (!Taking() && Running() == 0)
            break;
        if (StopSignalCount() > 0 && !m_saidStopping && Running() > 0) {
            m_saidStopping = true;
            m_progress.Clear();
            m_printer.Note(Format(Tr("no new splicer is taken; waiting for the %zu running jobs to end (a second "
                                     "signal stops them before their next attempt)"),
                Running()));
        }
        Draw();
        std::vector<pollfd> fds;
        for (const BenchChild& child : m_children)
            if (child.reportFd >= 0)
                fds.push_back({child.reportFd, POLLIN, 0});
        if (m_plugs)
            fds.push_back({m_plugs->Fd(), POLLIN, 0});
        const auto lookEvery = m_plugs ? Clock::duration(kSafetyLookInterval) : Clock::duration(kLookInterval);
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(m_lastLook + lookEvery - Clock::now());
        if (Running() > 0 && m_printer.DrawsProgress())
            wait = std::min<std::chrono::milliseconds>(wait, kRedrawInterval);
        if (::poll(fds.data(), fds.size(), int(std::max<long>(wait.count(), 0))) < 0 && errno != EINTR)
            break;
        TakeReports(fds);
        const unsigned heard = m_plugs && (fds.back().revents & POLLIN) ? m_plugs->TakeEvents() : kHeardNothing;
        if (!Taking())
            continue;
        // A driver let go (a program ended) can make a busy splicer usable; it needs no bus scan,
        // which would only slow down libusb's reading of the events that its children's claims make.
        if (heard & kHeardPlug)
            Look(false);
        else if (heard & kHeardDriver)
            LookAgainAtTheRefused();
        else if (Clock::now() - m_lastLook >= lookEvery)
            Look(m_plugs != nullptr);
    }
    // Only a failed poll leaves a child behind.
    for (BenchChild& child : m_children)
        if (!child.ended) {
            EndChild(child);
            Ended(child);
        }
    ForwardNoMore();
    m_progress.Clear();
    return Status();
}

int StationRun::Status()
{
    std::string summary = Format(Tr("station: %s"), TallyText(m_done, m_ended - m_done, 0).c_str());
    if (m_cannotUse)
        summary += Format(Tr(", %zu could not be used"), m_cannotUse);
    bool stoppedMidway = false;
    for (const BenchChild& child : m_children) {
        if (child.failure.empty())
            continue;
        stoppedMidway |= WIFSIGNALED(child.waitStatus) || StopOf(child);
        summary += "\n  " + SummaryLine(child, kPlugAgain);
    }
    m_printer.Note(summary);
    if (stoppedMidway && StopSignal())
        return 128 + StopSignal();
    return m_ended > m_done || m_cannotUse ? kDeviceFailure : kDone;
}

}  // namespace

int Station(const StationRequest& request, const Printer& printer)
{
    int status = kDone;
    const std::optional<ReadOnce> input = ReadForChildren(request.path, status, printer);
    if (!input)
        return status;
    printer.Checksum(ChecksumLine(input->sha256, request.path));
    return StationRun(request, *input, printer).Run();
}
