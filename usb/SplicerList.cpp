// SPDX-License-Identifier: Apache-2.0
#include "usb/SplicerList.h"

#include "formats/Catalogue.h"
#include "usb/UsbFailure.h"
#include "usb/UsbLink.h"

#include <usb.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

ListedSplicer Probe(const FoundSplicer& splicer)
{
    ListedSplicer listed{splicer.address, SplicerAccess::Ok, {}};
    usb_dev_handle* handle = usb_open(splicer.device);
    if (!handle) {
        listed.access = SplicerAccess::CannotOpen;
        listed.reason = usb_strerror();
        return listed;
    }
    const int claimed = usb_claim_interface(handle, kSplicerInterface);
    if (claimed >= 0) {
        usb_release_interface(handle, kSplicerInterface);
    } else if (claimed == -EACCES || claimed == -EPERM) {
        listed.access = SplicerAccess::NoPermission;
        listed.reason = kUdevRuleHint;
    } else if (claimed == -EBUSY) {
        listed.access = SplicerAccess::Busy;
        listed.reason = kBusyReason;
    } else {
        listed.access = SplicerAccess::CannotOpen;
        listed.reason = usb_strerror();
    }
    usb_close(handle);
    return listed;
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

std::string LastUsbError() { return usb_strerror(); }
