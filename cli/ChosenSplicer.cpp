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

std::vector<DeviceAddress> FoundAddresses()
{
    std::vector<DeviceAddress> addresses;
    for (const SplicerIdentity& splicer : FindSplicers())
        addresses.push_back(splicer.address);
    return addresses;
}

// libusb 0.1 has no hot-plug events: a new splicer shows only in a fresh scan.
constexpr auto kScanInterval = std::chrono::milliseconds(250);
constexpr auto kCancelCheckInterval = std::chrono::milliseconds(25);

std::string AddressList(const std::vector<DeviceAddress>& addresses)
{
    std::string text;
    for (const DeviceAddress& address : addresses)
        text += (text.empty() ? "" : ", ") + AddressText(address);
    return text;
}

// The seconds the user gave, as given: "10 s", "2.5 s".
std::string GivenSecondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

}  // namespace

int BadDevice(const std::string& text, const Printer& printer)
{
    return printer.Fail(
        kUsageError, Format(Tr("--device takes BUS:DEV in decimal, e.g. 1:5 or 001:005, not '%s'"), text.c_str()));
}

std::optional<double> ParseSeconds(const std::string& text)
{
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    const auto digits = [](const std::string& part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.empty() || !digits(whole) || !digits(fraction) || (point != std::string::npos && fraction.empty()))
        return std::nullopt;
    // A year is as long as anyone waits at a bench; it keeps the deadline's arithmetic finite.
    return std::min(std::strtod(text.c_str(), nullptr), 365.0 * 24 * 3600);
}

int BadWait(const std::string& text, const Printer& printer)
{
    return printer.Fail(kUsageError, Format(Tr("--wait takes seconds, e.g. 10 or 2.5, not '%s'"), text.c_str()));
}

int StoppedWaiting(int signal, const Printer& printer)
{
    return printer.Fail(
        128 + signal, Format(Tr("stopped by %s while waiting for a splicer"), SignalName(signal).c_str()));
}

Waited WaitForSplicer(
    std::optional<DeviceAddress> chosen, double seconds, const CancelCheck& cancelled, const Printer& printer)
{
    const auto present = [&] {
        const std::vector<DeviceAddress> found = FoundAddresses();
        return chosen ? std::find(found.begin(), found.end(), *chosen) != found.end() : !found.empty();
    };
    if (present())
        return Waited::Present;
    const std::string given = GivenSecondsText(seconds);
    printer.TellWait(chosen ? Format(Tr("waiting up to %s for the splicer at %s (Ctrl-C stops)"), given.c_str(),
                         AddressText(*chosen).c_str())
                            : Format(Tr("waiting up to %s for a splicer (Ctrl-C stops)"), given.c_str()));
    const auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        const auto nextScan = std::chrono::steady_clock::now() + kScanInterval;
        while (std::chrono::steady_clock::now() < std::min(nextScan, deadline)) {
            if (cancelled && cancelled(0))
                return Waited::Cancelled;
            std::this_thread::sleep_for(kCancelCheckInterval);
        }
        if (cancelled && cancelled(0))
            return Waited::Cancelled;
        if (present())
            return Waited::Present;
        if (std::chrono::steady_clock::now() >= deadline)
            return Waited::TimedOut;
    }
}

int OpenChosenSplicer(const std::optional<std::string>& device, const std::optional<std::string>& wait,
    const CancelCheck& cancelled, std::optional<DeviceSession>& session, const Printer& printer)
{
    std::optional<DeviceAddress> chosen;
    if (device && !(chosen = ParseDeviceAddress(*device)))
        return BadDevice(*device, printer);
    std::optional<double> seconds;
    if (wait && !(seconds = ParseSeconds(*wait)))
        return BadWait(*wait, printer);
    Waited waited = Waited::Present;
    if (seconds && (waited = WaitForSplicer(chosen, *seconds, cancelled, printer)) == Waited::Cancelled)
        return StoppedWaiting(StopSignal(), printer);
    session = OpenSplicer(chosen);
    if (session)
        return kDone;
    if (!chosen) {
        if (waited == Waited::TimedOut)
            return printer.Fail(kDeviceFailure,
                std::string(Tr(kErrorOpeningDevice)) + "\n"
                    + Format(Tr("no splicer appeared within %s: check the cable and `lsusb`"),
                        GivenSecondsText(*seconds).c_str()));
        // The same hint as list's, when the buses hold no splicer at all.
        if (FindSplicers().empty())
            return printer.Fail(kDeviceFailure, std::string(Tr(kErrorOpeningDevice)) + "\n" + Tr(kNoSplicerFound));
        return printer.Fail(kDeviceFailure, Tr(kErrorOpeningDevice));
    }
    const std::string failure = LastUsbError();
    const std::vector<DeviceAddress> found = FoundAddresses();
    const std::string address = AddressText(*chosen);
    if (std::find(found.begin(), found.end(), *chosen) != found.end())
        return printer.Fail(kDeviceFailure, std::string(Tr(kErrorOpeningDevice)) + "\n" + address + ": " + failure);
    const std::string others
        = found.empty() ? Tr(kNoSplicerFound) : Format(Tr("splicers found: %s"), AddressList(found).c_str());
    const std::string missing = waited == Waited::TimedOut
        ? Format(
            Tr("no splicer at %s after %s; %s"), address.c_str(), GivenSecondsText(*seconds).c_str(), others.c_str())
        : Format(Tr("no splicer at %s; %s"), address.c_str(), others.c_str());
    return printer.Fail(kDeviceFailure, std::string(Tr(kErrorOpeningDevice)) + "\n" + missing);
}
