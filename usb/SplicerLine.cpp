// SPDX-License-Identifier: Apache-2.0
#include "usb/SplicerLine.h"

#include "usb/UsbFailure.h"
#include "usb/UsbLink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string Format(const char* format, auto... values)
{
    char text[160];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// "block 1998 of 16384 (12 %)", or where in the stream a transfer that is no data block stood.
std::string Place(uint64_t completed, uint64_t blocks, bool isUpdate)
{
    if (isUpdate && completed == 0)
        return "at the header, before block 1 of " + std::to_string(blocks);
    // An update's header is its first transfer; a read-back has none.
    const uint64_t block = isUpdate ? completed : completed + 1;
    if (block > blocks)
        return "at the end block, after all " + std::to_string(blocks) + " blocks";
    const uint64_t percent = blocks ? (block - 1) * 100 / blocks : 0;
    return Format("at block %llu of %llu (%llu %%)", static_cast<unsigned long long>(block),
        static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(percent));
}

}  // namespace

std::string IdleLine(const std::vector<DeviceAddress>& found, std::optional<DeviceAddress> bound)
{
    if (bound) {
        const bool present = std::find(found.begin(), found.end(), *bound) != found.end();
        return "Splicer " + AddressText(*bound) + (present ? " ready" : " is not connected");
    }
    if (found.empty())
        return Format(
            "No splicer connected: plug one in (lsusb shows it as %04x:%04x)", kSplicerVendorId, kSplicerProductId);
    if (found.size() == 1)
        return "Splicer " + AddressText(found.front()) + " ready";
    return std::to_string(found.size()) + " splicers: " + AddressText(found.front())
        + " is used (Tarvel --device BUS:DEV chooses another)";
}

std::string TransferProgressLine(
    DeviceAddress address, uint64_t done, uint64_t total, const std::optional<TransferPace>& pace)
{
    const uint64_t percent = total ? std::min(done, total) * 100 / total : 100;
    std::string line = Format("%s  %llu %%  %llu of %llu blocks", AddressText(address).c_str(),
        static_cast<unsigned long long>(percent), static_cast<unsigned long long>(done),
        static_cast<unsigned long long>(total));
    if (pace)
        line += Format(
            "  %.0f KiB/s  %s left", pace->bytesPerSecond / 1024.0, MinutesSeconds(pace->secondsLeft).c_str());
    return line;
}

std::string SizeText(uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    if (bytes < 1024 * 1024)
        return Format("%.0f KiB", double(bytes) / 1024.0);
    return Format("%.1f MiB", double(bytes) / (1024.0 * 1024.0));
}

std::string SecondsText(double seconds) { return Format(seconds < 10 ? "%.1f s" : "%.0f s", seconds); }

std::string UpdateDoneLine(DeviceAddress address, uint64_t bytes, uint64_t blocks, double seconds)
{
    return "Done: " + SizeText(bytes) + " (" + std::to_string(blocks) + " blocks) to " + AddressText(address) + " in "
        + SecondsText(seconds);
}

std::string FrameReadLine(DeviceAddress address, uint64_t bytes, double seconds, const std::string& savedTo)
{
    return "Read " + SizeText(bytes) + " from " + AddressText(address) + " in " + SecondsText(seconds)
        + (savedTo.empty() ? ", not saved" : ", saved to " + savedTo);
}

namespace {

// The failures that say nothing about where the transfer stood: the same whenever they come.
std::optional<std::string> AccessFailureLine(DeviceAddress address, int libusbResult)
{
    if (libusbResult == -EACCES || libusbResult == -EPERM)
        return "Failed: no permission on " + AddressText(address) + ": " + kUdevRuleHint;
    if (libusbResult == -EBUSY)
        return "Failed: splicer " + AddressText(address) + " is busy: " + kBusyReason;
    return std::nullopt;
}

}  // namespace

std::string ConfigurationFailedLine(DeviceAddress address, int libusbResult)
{
    if (const std::optional<std::string> access = AccessFailureLine(address, libusbResult))
        return *access;
    std::string cause = FailureCauseLine(libusbResult);
    if (cause.empty())
        cause = std::strerror(-libusbResult);
    return "Failed: splicer " + AddressText(address) + " refused its configuration: " + cause;
}

std::string TransferFailedLine(
    DeviceAddress address, int libusbResult, uint64_t completed, uint64_t blocks, bool isUpdate)
{
    if (const std::optional<std::string> access = AccessFailureLine(address, libusbResult))
        return *access;
    std::string cause = FailureCauseLine(libusbResult);
    if (cause.empty())
        cause = "every attempt failed (" + std::string(std::strerror(-libusbResult)) + ")";
    std::string line = "Failed " + Place(completed, blocks, isUpdate) + ": " + cause + ".";
    if (isUpdate && completed > 0)
        line += libusbResult == -ENODEV ? " It holds an incomplete update: reconnect it and run the update again."
                                        : " It holds an incomplete update: run the update again.";
    return line;
}

std::string StoppedLine(const std::string& signalName, uint64_t completed, uint64_t blocks, bool isUpdate)
{
    return "Stopped " + Place(completed, blocks, isUpdate) + " by " + signalName
        + (isUpdate && completed > 0 ? ": the splicer holds an incomplete update" : "");
}
