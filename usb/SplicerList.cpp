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
ListedSplicer Listed(const SplicerIdentity& splicer, SplicerAccess access)
{
    ListedSplicer listed{splicer, access, {}};
    // Only these two states get a fixed hint. For Ok and CannotOpen the reason stays empty, so a
    // caller with a failure text has to set it itself, as Probe does.
    if (access == SplicerAccess::NoPermission)
        listed.reason = kUdevRuleHint;
    else if (access == SplicerAccess::Busy)
        listed.reason = kBusyReason;
    return listed;
}

// Tries what a command would need: open, claim, release, close. The entry starts as Ok and is
// changed only when a step fails, so a splicer that can't be used is still listed, with its
// reason.
ListedSplicer Probe(const FoundSplicer& splicer)
{
    ListedSplicer listed{IdentityOf(splicer.address), SplicerAccess::Ok, {}};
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
        // Passing `listed` hands over only its identity part; access and reason are built anew.
        listed = Listed(listed, SplicerAccess::NoPermission);
    } else if (claimed == -EBUSY) {
        listed = Listed(listed, SplicerAccess::Busy);
    } else {
        listed.access = SplicerAccess::CannotOpen;
        // The text is fetched before the handle is closed, since usb_strerror() tells of the last
        // failure and a later libusb call could replace it.
        listed.reason = FromLocaleCharset(usb_strerror());
    }
    // Reached after a refused claim as well as after a released one, so no handle outlives the
    // probe.
    CloseUnclaimed(handle);
    return listed;
}

// sysfs as the kernel keeps it: interface 0 of the device's folder is PORT:CONFIGURATION.0, its
// driver link naming usbfs while a program holds it.
bool InterfaceHeldByUsbfs(const SplicerIdentity& splicer)
{
    // Without a port the interface's sysfs folder can't be named, so the splicer counts as not
    // held.
    if (splicer.port.empty())
        return false;
    const std::string driver = LinkTarget(DeviceLinkPath(splicer.address) + "/" + splicer.port + ":"
        + std::to_string(kSplicerConfiguration) + "." + std::to_string(kSplicerInterface) + "/driver");
    // The size check keeps size() - 6 from wrapping around on a short or empty target. The slash
    // in the comparison makes the whole last path component match, not just its ending.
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
        // Leaves the switch for the shared return below, which also covers a value outside the
        // enum.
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

std::vector<SplicerIdentity> FindSplicers()
{
    std::vector<SplicerIdentity> splicers;
    for (const FoundSplicer& splicer : ScanForSplicers())
        splicers.push_back(IdentityOf(splicer.address));
    return splicers;
}

SplicerAccess LookWithoutOpening(const SplicerIdentity& splicer)
{
    char node[32];
    // Both numbers are padded to three digits: bus 1, device 5 gives /dev/bus/usb/001/005.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", splicer.address.bus, splicer.address.device);
    // Only a refusal counts here; another error, such as a node that is gone, falls through to the
    // sysfs check. A splicer that is both forbidden and held is told as NoPermission, because this
    // test comes first.
    if (::access(node, R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM))
        return SplicerAccess::NoPermission;
    return InterfaceHeldByUsbfs(splicer) ? SplicerAccess::Busy : SplicerAccess::Ok;
}

std::vector<ListedSplicer> LookAtSplicers()
{
    std::vector<ListedSplicer> listed;
    for (const FoundSplicer& found : ScanForSplicers()) {
        const SplicerIdentity splicer = IdentityOf(found.address);
        listed.push_back(Listed(splicer, LookWithoutOpening(splicer)));
    }
    return listed;
}

std::vector<ListedSplicer> LookAgain(const std::vector<ListedSplicer>& splicers)
{
    std::vector<ListedSplicer> looked;
    for (const ListedSplicer& splicer : splicers)
        looked.push_back(Listed(splicer, LookWithoutOpening(splicer)));
    return looked;
}

std::vector<std::string> DeviceNodes()
{
    std::vector<std::string> nodes;
    std::error_code error;
    // With the error code passed, a folder that can't be opened gives an empty range instead of an
    // exception.
    for (const auto& bus : std::filesystem::directory_iterator("/dev/bus/usb", error))
        for (const auto& node : std::filesystem::directory_iterator(bus.path(), error))
            nodes.push_back(bus.path().filename().string() + "/" + node.path().filename().string());
    // Directory order is unspecified; sorted, two readings of the same nodes compare equal.
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

void SortByAddress(std::vector<ListedSplicer>& splicers)
{
    std::sort(splicers.begin(), splicers.end(), [](const ListedSplicer& a, const ListedSplicer& b) {
        // The device number decides only within one bus: 001:009 comes before 002:001.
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

OpenedChoice OpenChosenSplicer(const SplicerChoice& choice)
{
    OpenedChoice chosen;
    // One scan serves both the choice and the opening, so the address chosen below is looked up
    // among the very splicers it came from.
    const std::vector<FoundSplicer> scanned = ScanForSplicers();
    for (const FoundSplicer& splicer : scanned)
        chosen.splicers.push_back(IdentityOf(splicer.address));
    chosen.found = FindChosen(choice, chosen.splicers);
    // With any other status the session stays empty, while `splicers` and `found` still tell the
    // caller why.
    if (chosen.found.status == ChoiceFound::Status::Found)
        chosen.session = OpenScanned(scanned, chosen.found.matches.front().address);
    return chosen;
}

std::string LastUsbError() { return FromLocaleCharset(usb_strerror()); }
