// SPDX-License-Identifier: Apache-2.0
#include "cli/ChosenSplicer.h"

#include "cli/ListCommand.h"
#include "cli/Report.h"
#include "formats/Catalogue.h"
#include "usb/SplicerList.h"
#include "usb/StopSignals.h"
#include "usb/UsbFailure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// libusb 0.1 has no hot-plug events: a new splicer shows only in a fresh scan.
constexpr auto kScanInterval = std::chrono::milliseconds(250);
// The wait sleeps in steps of this length between scans, so a cancel is noticed within about 25 ms
// instead of at the next scan; about ten steps fill one scan interval.
constexpr auto kCancelCheckInterval = std::chrono::milliseconds(25);

// The splicers as a message lists them, each by the name every line gives it.
std::string NameList(const std::vector<SplicerIdentity>& splicers)
{
    std::string text;
    for (const SplicerIdentity& splicer : splicers)
        text += (text.empty() ? "" : ", ") + SplicerName(splicer);
    return text;
}

// The seconds the user gave, as given: "10 s", "2.5 s".
std::string GivenSecondsText(double seconds)
{
    char text[32];
    // %g drops trailing zeros, so 10.0 reads "10 s". It keeps six significant digits: the longest
    // wait ParseSeconds gives, 31536000, reads "3.1536e+07 s".
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

int BadDevice(const std::string& text, const Printer& printer)
{
    return printer.Fail(
        kUsageError, Format(Tr("--device takes BUS:DEV in decimal, e.g. 1:5 or 001:005, not '%s'"), text.c_str()));
}

// The first splicer libusb lists, opened; `waited` is the wait that ended without one.
int OpenFirst(const std::optional<std::string>& waited, std::optional<DeviceSession>& session, const Printer& printer)
{
    session = OpenSplicer();
    if (session)
        return kDone;
    // A wait that ran out is reported first, with its length, and without another scan of the
    // buses.
    if (waited)
        return printer.Fail(kDeviceFailure,
            std::string(Tr(kErrorOpeningDevice)) + "\n"
                + Format(Tr("no splicer appeared within %s: check the cable and `lsusb`"), waited->c_str()));
    // The same hint as list's, when the buses hold no splicer at all.
    if (FindSplicers().empty())
        return printer.Fail(kDeviceFailure, std::string(Tr(kErrorOpeningDevice)) + "\n" + Tr(kNoSplicerFound));
    // Here the scan did list a splicer that could not be opened, so the hint that none was found
    // would mislead.
    return printer.Fail(kDeviceFailure, Tr(kErrorOpeningDevice));
}

// The one splicer `choice` names on the buses, opened (OpenChosenSplicer), or the failure said;
// `waited` is the wait that ended without it.
int OpenChoice(const SplicerChoice& choice, const std::optional<std::string>& waited,
    std::optional<DeviceSession>& session, const Printer& printer)
{
    const std::string failed = std::string(Tr(kErrorOpeningDevice)) + "\n";
    OpenedChoice chosen = OpenChosenSplicer(choice);
    // A reference, because the rescan after a failed open replaces this list and the messages
    // further down must show the newer one.
    std::vector<SplicerIdentity>& splicers = chosen.splicers;
    const ChoiceFound& found = chosen.found;
    if (found.status == ChoiceFound::Status::Ambiguous) {
        // --port is advised only when each match has a known port; one match without a port could
        // not be chosen that way, so the advice falls back to --device.
        const bool portsKnown = std::none_of(found.matches.begin(), found.matches.end(),
            [](const SplicerIdentity& splicer) { return splicer.port.empty(); });
        return printer.Fail(kDeviceFailure,
            failed
                + Format(Tr("%s; choose one with %s"), ChoiceFailure(choice, found).c_str(),
                    portsKnown ? "--port" : "--device"));
    }
    if (found.status == ChoiceFound::Status::Found) {
        const SplicerIdentity splicer = found.matches.front();
        session = std::move(chosen.session);
        if (session)
            return kDone;
        // Taken before the rescan, whose own USB calls might replace the text of the failed open.
        const std::string failure = LastUsbError();
        // Unless it went away meanwhile, the open itself failed.
        splicers = FindSplicers();
        // A splicer gone from its address leaves this block for the absence messages below, which
        // then list what the rescan found.
        if (std::any_of(splicers.begin(), splicers.end(),
                [&](const SplicerIdentity& there) { return there.address == splicer.address; }))
            return printer.Fail(kDeviceFailure, failed + SplicerName(splicer) + ": " + failure);
    }
    const std::string others
        = splicers.empty() ? Tr(kNoSplicerFound) : Format(Tr("splicers found: %s"), NameList(splicers).c_str());
    if (choice.by == SplicerChoice::By::Address) {
        const std::string address = ChoiceName(choice);
        return printer.Fail(kDeviceFailure,
            failed
                + (waited
                        ? Format(Tr("no splicer at %s after %s; %s"), address.c_str(), waited->c_str(), others.c_str())
                        : Format(Tr("no splicer at %s; %s"), address.c_str(), others.c_str())));
    }
    // The empty result goes in instead of `found`: a splicer that was found and then vanished also
    // reaches this line, and must be described as absent.
    const std::string absent = ChoiceFailure(choice, {});
    return printer.Fail(kDeviceFailure,
        failed
            + (waited ? Format(Tr("%s after %s; %s"), absent.c_str(), waited->c_str(), others.c_str())
                      : Format(Tr("%s; %s"), absent.c_str(), others.c_str())));
}

}  // namespace

// The order of kChoiceOptions decides, not the order on the command line: with --port typed before
// --serial the answer is still "--serial".
std::optional<std::string> GivenChoiceOption(const Arguments& arguments)
{
    for (const char* option : kChoiceOptions)
        if (arguments.Option(option))
            return option;
    return std::nullopt;
}

// With no option given this returns kDone and leaves `choice` as it was, so a caller passes in an
// empty one and reads emptiness afterwards as "any splicer".
int ReadChoice(const Arguments& arguments, std::optional<SplicerChoice>& choice, const Printer& printer)
{
    const std::optional<std::string> given = GivenChoiceOption(arguments);
    if (!given)
        return kDone;
    // `given` is the first option of the list that is present, so one more hit means two were
    // given. For --serial A --port B the message names "--serial" and "--port".
    for (const char* option : kChoiceOptions)
        if (*given != option && arguments.Option(option))
            return printer.Fail(
                kUsageError, Format(Tr("%s and %s both name a splicer: give one of them"), given->c_str(), option));
    const std::string value = *arguments.Option(*given);
    if (*given == "--device") {
        const std::optional<DeviceAddress> address = ParseDeviceAddress(value);
        if (!address)
            return BadDevice(value, printer);
        choice = SplicerChoice{SplicerChoice::By::Address, *address, {}};
        return kDone;
    }
    // As ParseSplicerChoice reads a choice of the window's: "serial=TEXT", "port=PATH".
    choice = ParseSplicerChoice(given->substr(2) + "=" + value);
    // substr(2) took the dashes off, so --serial with ABC was read as "serial=ABC"; a choice that
    // did not parse is reported as a missing value.
    return choice ? kDone : printer.Fail(kUsageError, Format(Tr("%s needs a value"), given->c_str()));
}

// The text is checked digit by digit first because strtod alone would also take signs, exponents
// and "inf". "10" and "2.5" pass; "-1", "1e3", ".5", "5." and "1.2.3" are refused. "0" passes and
// gives a wait that is over at once.
std::optional<double> ParseSeconds(const std::string& text)
{
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    const auto digits = [](const std::string& part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // `digits` is true for an empty part, so emptiness needs its own tests: the whole part must
    // have a digit, and the fraction must have one only when there is a point.
    if (whole.empty() || !digits(whole) || !digits(fraction) || (point != std::string::npos && fraction.empty()))
        return std::nullopt;
    // A year is as long as anyone waits at a bench; it keeps the deadline's arithmetic finite.
    return std::min(std::strtod(text.c_str(), nullptr), 365.0 * 24 * 3600);
}

int BadWait(const std::string& text, const Printer& printer)
{
    return printer.Fail(kUsageError, Format(Tr("--wait takes seconds, e.g. 10 or 2.5, not '%s'"), text.c_str()));
}

// The status follows the shell's convention for a command ended by a signal: SIGINT, 2, gives 130.
int StoppedWaiting(int signal, const Printer& printer)
{
    return printer.Fail(
        128 + signal, Format(Tr("stopped by %s while waiting for a splicer"), SignalName(signal).c_str()));
}

Waited WaitForSplicer(
    const std::optional<SplicerChoice>& chosen, double seconds, const CancelCheck& cancelled, const Printer& printer)
{
    // Each call scans afresh. With a choice, every status but Absent ends the wait, so an
    // ambiguous one goes on to the opening step, which says how to choose.
    const auto present = [&] {
        const std::vector<SplicerIdentity> found = FindSplicers();
        return chosen ? FindChosen(*chosen, found).status != ChoiceFound::Status::Absent : !found.empty();
    };
    // A splicer that is already there ends the wait before any message about waiting is printed.
    if (present())
        return Waited::Present;
    const std::string given = GivenSecondsText(seconds);
    const std::string name = chosen ? ChoiceName(*chosen) : std::string();
    printer.TellWait(!chosen ? Format(Tr("waiting up to %s for a splicer (Ctrl-C stops)"), given.c_str())
            : chosen->by == SplicerChoice::By::Address
            ? Format(Tr("waiting up to %s for the splicer at %s (Ctrl-C stops)"), given.c_str(), name.c_str())
            : Format(Tr("waiting up to %s for the splicer with %s (Ctrl-C stops)"), given.c_str(), name.c_str()));
    // The steady clock keeps the deadline in place when the system's time is changed; the cast
    // turns fractional seconds into the clock's whole ticks.
    const auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        // Counted from the end of the previous scan, so slow scans do not follow each other
        // without a pause.
        const auto nextScan = std::chrono::steady_clock::now() + kScanInterval;
        // The deadline cuts the last round short: with 0.3 s the first round lasts 250 ms and the
        // second about 50 ms.
        while (std::chrono::steady_clock::now() < std::min(nextScan, deadline)) {
            if (cancelled && cancelled(0))
                return Waited::Cancelled;
            std::this_thread::sleep_for(kCancelCheckInterval);
        }
        // Asked again because the loop above may have ended on a sleep, or not run at all when the
        // deadline has passed.
        if (cancelled && cancelled(0))
            return Waited::Cancelled;
        // The scan comes before the deadline test, so a splicer that shows during the last round
        // still counts, and even a wait of 0 s scans once more.
        if (present())
            return Waited::Present;
        if (std::chrono::steady_clock::now() >= deadline)
            return Waited::TimedOut;
    }
}

// The options are read before the buses are touched, so a usage error comes back without a scan or
// a wait. Then comes the wait, if --wait was given, and the opening last.
int OpenChosenSplicer(const Arguments& arguments, const CancelCheck& cancelled, std::optional<DeviceSession>& session,
    const Printer& printer)
{
    std::optional<SplicerChoice> choice;
    if (const int read = ReadChoice(arguments, choice, printer); read != kDone)
        return read;
    const std::optional<std::string> wait = arguments.Option("--wait");
    std::optional<double> seconds;
    if (wait && !(seconds = ParseSeconds(*wait)))
        return BadWait(*wait, printer);
    // Present also stands for no wait at all, so the failure messages mention a wait only when one
    // ran out.
    Waited waited = Waited::Present;
    if (seconds && (waited = WaitForSplicer(choice, *seconds, cancelled, printer)) == Waited::Cancelled)
        return StoppedWaiting(StopSignal(), printer);
    // Running out of time does not return here: the opening is still tried, which catches a
    // splicer that appeared after the last scan, and its failure message gets the time waited.
    const std::optional<std::string> waitedInVain
        = waited == Waited::TimedOut ? std::optional(GivenSecondsText(*seconds)) : std::nullopt;
    return choice ? OpenChoice(*choice, waitedInVain, session, printer) : OpenFirst(waitedInVain, session, printer);
}
