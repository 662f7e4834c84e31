// SPDX-License-Identifier: Apache-2.0
#include "cli/UpdateAll.h"

#include "cli/BenchChildren.h"
#include "cli/BenchProgress.h"
#include "cli/ChosenSplicer.h"
#include "cli/ListCommand.h"
#include "cli/Report.h"
#include "files/FileName.h"
#include "files/Sha256.h"
#include "formats/Catalogue.h"
#include "usb/SplicerList.h"
#include "usb/StopSignals.h"
#include "usb/UpdateTexts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>

namespace {

void RunChildren(std::vector<BenchChild*>& running, const Printer& printer)
{
    BenchProgress progress(printer.DrawsProgress());
    const auto lines = [&running] {
        std::vector<BenchLine> drawn;
        for (const BenchChild* child : running)
            drawn.push_back(child->line);
        return drawn;
    };
    for (;;) {
        std::vector<pollfd> fds;
        for (BenchChild* child : running)
            if (child->reportFd >= 0)
                fds.push_back({child->reportFd, POLLIN, 0});
        if (fds.empty())
            break;
        progress.Draw(lines(), false);
        if (::poll(fds.data(), fds.size(), int(kRedrawInterval.count())) < 0 && errno != EINTR)
            break;
        Said said;
        bool changed = false;
        for (BenchChild* child : running)
            changed |= TakeFromChild(*child, fds, said);
        SayAtOnce(said, progress, printer);
        if (changed || !said.empty())
            progress.Draw(lines(), true);
    }
    // Only a failed poll leaves a child behind.
    for (BenchChild* child : running)
        if (!child->ended)
            EndChild(*child);
    progress.Draw(lines(), true);
    progress.Clear();
}

// A child per usable splicer, each in the slot of `pids` that its stop signals are forwarded to;
// returns those that run. A splicer without a child has its failure set. `left` is what remains of
// --wait, if it was given.
std::vector<BenchChild*> StartChildren(
    std::vector<BenchChild>& children, std::vector<pid_t>& pids, const BenchUpdate& update, std::optional<double> left)
{
    std::vector<BenchChild*> running;
    for (size_t i = 0; i < children.size(); ++i) {
        BenchChild& child = children[i];
        if (child.splicer.access != SplicerAccess::Ok) {
            child.failure = AccessText(child.splicer);
            continue;
        }
        if (StopSignal()) {
            child.failure = Tr("interrupted before it started");
            continue;
        }
        if (!StartBenchChild(child, pids[i], update, left)) {
            child.failure = Format(Tr("cannot start a process: %s"), ErrorText(errno).c_str());
            continue;
        }
        running.push_back(&child);
    }
    return running;
}

// The records (--json), a line per splicer in list's order, and the first reason why a job is not
// in the history.
void SumUp(const std::vector<BenchChild>& children, const Printer& printer)
{
    std::string summary;
    for (const BenchChild& child : children)
        summary += SummaryLine(child, N_("run the update again")) + "\n";
    for (const BenchChild& child : children)
        if (!child.record.empty())
            printer.Record(child.record);
    printer.Summary(summary);
    const auto lost = std::find_if(
        children.begin(), children.end(), [](const BenchChild& child) { return !child.notInHistory.empty(); });
    if (lost != children.end())
        printer.Note(lost->notInHistory);
}

// update --all's status, once every splicer's line is said.
int BenchStatus(const std::vector<BenchChild>& children, bool anyStarted, const Printer& printer)
{
    if (std::all_of(children.begin(), children.end(), [](const BenchChild& child) { return child.failure.empty(); }))
        return kDone;
    if (StopSignal())
        return printer.Fail(128 + StopSignal(),
            Format(Tr("stopped by %s: the splicers not marked done did not get the whole update"),
                SignalName(StopSignal()).c_str()));
    if (!anyStarted)
        return printer.Fail(kDeviceFailure, Tr("no splicer can be used (see the lines above)"));
    return kDeviceFailure;
}

}  // namespace

int UpdateAll(const UpdateAllRequest& request, const Printer& printer)
{
    if (request.choice)
        return printer.Fail(
            kUsageError, Format(Tr("--all updates every splicer; it takes no %s"), request.choice->c_str()));
    std::optional<double> seconds;
    if (request.wait && !(seconds = ParseSeconds(*request.wait)))
        return BadWait(*request.wait, printer);
    int status = kDone;
    const std::optional<ReadOnce> input = ReadForChildren(request.path, status, printer);
    if (!input)
        return status;
    printer.Checksum(ChecksumLine(input->sha256, request.path));

    // Children run in process groups of their own, so a terminal's Ctrl-C reaches only this
    // process, which passes each stop signal on to every child it started. Until the splicers are
    // known there is none.
    ForwardStopSignals({});
    const auto start = std::chrono::steady_clock::now();
    if (seconds && WaitForSplicer(std::nullopt, *seconds, StopRequested, printer) == Waited::Cancelled)
        return StoppedWaiting(StopSignal(), printer);
    // Started, shown and summed up in the order list shows them.
    std::vector<ListedSplicer> splicers = ListSplicers();
    SortByAddress(splicers);
    if (splicers.empty())
        return printer.Fail(kDeviceFailure, Tr(kNoSplicerFound));

    std::vector<BenchChild> children(splicers.size());
    for (size_t i = 0; i < splicers.size(); ++i) {
        children[i].splicer = splicers[i];
        children[i].line.subject.splicer = splicers[i];
    }
    std::vector<pid_t> pids(splicers.size(), 0);
    ForwardStopSignals(pids);
    // The children find their splicer at once; a simulated bench shows its devices late in every
    // process, so they get what is left of the wait.
    const std::optional<double> left = seconds
        ? std::optional(
            std::max(0.0, *seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()))
        : std::nullopt;
    const BenchUpdate update{request.path, request.mode, &*input, printer.Asked().trace};
    std::vector<BenchChild*> running = StartChildren(children, pids, update, left);
    RunChildren(running, printer);
    ForwardNoMore();
    SumUp(children, printer);
    return BenchStatus(children, !running.empty(), printer);
}
