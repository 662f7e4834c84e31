// SPDX-License-Identifier: Apache-2.0
#include "usb/SplicerList.h"

#include "formats/Catalogue.h"
#include "usb/UsbFailure.h"
#include "usb/UsbLink.h"

#include <usb.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

namespace {

// A state with the hint that goes with it.
ListedSplicer Listed(DeviceAddress address, SplicerAccess access)
{
    ListedSplicer listed{address, access, {}};
    if (access == SplicerAccess::NoPermission)
        listed.reason = kUdevRuleHint;
    else if (access == SplicerAccess::Busy)
        listed.reason = kBusyReason;
    return listed;
}

ListedSplicer Probe(const FoundSplicer& splicer)
{
    ListedSplicer listed{splicer.address, SplicerAccess::Ok, {}};
    usb_dev_handle* handle = OpenFoundSplicer(splicer);
    if (!handle) {
        listed.access = SplicerAccess::CannotOpen;
        listed.reason = FromLocaleCharset(usb_strerror());
        return listed;
    }
    const int claimed = ClaimSplicer(handle);
    if (claimed >= 0) {
        ReleaseSplicer(handle);
    } else if (claimed == -EACCES || claimed == -EPERM) {
        listed = Listed(splicer.address, SplicerAccess::NoPermission);
    } else if (claimed == -EBUSY) {
        listed = Listed(splicer.address, SplicerAccess::Busy);
    } else {
        listed.access = SplicerAccess::CannotOpen;
        listed.reason = FromLocaleCharset(usb_strerror());
    }
    CloseUnclaimed(handle);
    return listed;
}

// A symbolic link's target; empty where `path` is none. readlink() itself, not a wrapper that
// stats first: the test splicers answer it as the kernel would.
std::string LinkTarget(const std::string& path)
{
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    target.resize(length > 0 ? size_t(length) : 0);
    return target;
}

// sysfs as the kernel keeps it: /sys/dev/char/189:MINOR links to the device's folder (named such
// as "1-1.4"), in which interface 0 is NAME:CONFIGURATION.0, its driver link naming usbfs while a
// program holds it.
bool InterfaceHeldByUsbfs(DeviceAddress address)
{
    constexpr int kUsbDeviceMajor = 189;
    const int minor = (address.bus - 1) * 128 + (address.device - 1);
    const std::string device = "/sys/dev/char/" + std::to_string(kUsbDeviceMajor) + ":" + std::to_string(minor);
    const std::string folder = LinkTarget(device);
    if (folder.empty())
        return false;
    const std::string name = folder.substr(folder.rfind('/') + 1);
    const std::string driver = LinkTarget(device + "/" + name + ":" + std::to_string(kSplicerConfiguration) + "."
        + std::to_string(kSplicerInterface) + "/driver");
    return driver.size() >= 6 && driver.compare(driver.size() - 6, 6, "/usbfs") == 0;
}

}  // namespace

const char* AccessWord(SplicerAccess access, bool json)
{
    switch (access) {
    case SplicerAccess::Ok:
        return N_("ok");
    case SplicerAccess::NoPermission:
        return json ? "no-permission" : N_("no permission");
    case SplicerAccess::Busy:
        return N_("busy");
    case SplicerAccess::CannotOpen:
        break;
    }
    return json ? "cannot-open" : N_("cannot open");
}

const char* LookWord(SplicerAccess access)
{
    return access == SplicerAccess::Ok ? N_("ready") : AccessWord(access, false);
}

std::string AccessText(const ListedSplicer& splicer)
{
    // A reason is a hint of the catalogue's or libusb's own words, which Tr leaves as they are.
    const std::string word = Tr(AccessWord(splicer.access, false));
    return splicer.reason.empty() ? word : word + ": " + Tr(splicer.reason.c_str());
}

std::vector<DeviceAddress> FindSplicers()
{
    std::vector<DeviceAddress> addresses;
    for (const FoundSplicer& splicer : ScanForSplicers())
        addresses.push_back(splicer.address);
    return addresses;
}

SplicerAccess LookWithoutOpening(DeviceAddress address)
{
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", address.bus, address.device);
    if (::access(node, R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM))
        return SplicerAccess::NoPermission;
    return InterfaceHeldByUsbfs(address) ? SplicerAccess::Busy : SplicerAccess::Ok;
}

std::vector<ListedSplicer> LookAtSplicers()
{
    std::vector<ListedSplicer> listed;
    for (const FoundSplicer& splicer : ScanForSplicers())
        listed.push_back(Listed(splicer.address, LookWithoutOpening(splicer.address)));
    return listed;
}

std::vector<ListedSplicer> LookAgain(const std::vector<ListedSplicer>& splicers)
{
    std::vector<ListedSplicer> looked;
    for (const ListedSplicer& splicer : splicers)
        looked.push_back(Listed(splicer.address, LookWithoutOpening(splicer.address)));
    return looked;
}

std::vector<std::string> DeviceNodes()
{
    std::vector<std::string> nodes;
    std::error_code error;
    for (const auto& bus : std::filesystem::directory_iterator("/dev/bus/usb", error))
        for (const auto& node : std::filesystem::directory_iterator(bus.path(), error))
            nodes.push_back(bus.path().filename().string() + "/" + node.path().filename().string());
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

void SortByAddress(std::vector<ListedSplicer>& splicers)
{
    std::sort(splicers.begin(), splicers.end(), [](const ListedSplicer& a, const ListedSplicer& b) {
        return std::pair(a.address.bus, a.address.device) < std::pair(b.address.bus, b.address.device);
    });
}

std::vector<ListedSplicer> ListSplicers()
{
    std::vector<ListedSplicer> listed;
    for (const FoundSplicer& splicer : ScanForSplicers())
        listed.push_back(Probe(splicer));
    return listed;
}

std::string LastUsbError() { return FromLocaleCharset(usb_strerror()); }
