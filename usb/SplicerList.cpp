// SPDX-License-Identifier: Apache-2.0
#include "usb/SplicerList.h"

#include "usb/UsbFailure.h"
#include "usb/UsbLink.h"

#include <usb.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

namespace {

// A decimal part of an address: digits only, as many leading zeros as the user likes.
std::optional<int> AddressPart(std::string_view text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const size_t significant = std::min(text.find_first_not_of('0'), text.size());
    text.remove_prefix(significant);
    int value = 0;
    if (text.size() > 3
        || (!text.empty() && std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}))
        return std::nullopt;
    if (value < 1)
        return std::nullopt;
    return value;
}

// libusb 0.1 names buses and devices by their usbfs folders and files ("001", "005").
std::optional<DeviceAddress> AddressOf(const usb_bus& bus, const struct usb_device& device)
{
    const std::optional<int> busNumber = AddressPart(bus.dirname);
    const std::optional<int> deviceNumber = AddressPart(device.filename);
    if (!busNumber || !deviceNumber)
        return std::nullopt;
    return DeviceAddress{*busNumber, *deviceNumber};
}

struct FoundSplicer {
    DeviceAddress address;
    struct usb_device* device;
};

std::vector<FoundSplicer> Scan()
{
    ScanBuses();
    std::vector<FoundSplicer> found;
    for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
        for (struct usb_device* device = bus->devices; device; device = device->next)
            if (IsSplicer(*device))
                if (const std::optional<DeviceAddress> address = AddressOf(*bus, *device))
                    found.push_back({*address, device});
    return found;
}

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
        listed.reason = "another program holds its interface";
    } else {
        listed.access = SplicerAccess::CannotOpen;
        listed.reason = usb_strerror();
    }
    usb_close(handle);
    return listed;
}

}  // namespace

std::optional<DeviceAddress> ParseDeviceAddress(std::string_view text)
{
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::optional<int> bus = AddressPart(text.substr(0, colon));
    const std::optional<int> device = AddressPart(text.substr(colon + 1));
    if (!bus || !device)
        return std::nullopt;
    return DeviceAddress{*bus, *device};
}

std::string AddressText(DeviceAddress address)
{
    char text[16];
    std::snprintf(text, sizeof text, "%03d:%03d", address.bus, address.device);
    return text;
}

std::vector<DeviceAddress> FindSplicers()
{
    std::vector<DeviceAddress> addresses;
    for (const FoundSplicer& splicer : Scan())
        addresses.push_back(splicer.address);
    return addresses;
}

std::vector<ListedSplicer> ListSplicers()
{
    std::vector<ListedSplicer> listed;
    for (const FoundSplicer& splicer : Scan())
        listed.push_back(Probe(splicer));
    return listed;
}

usb_dev_handle* OpenSplicerAt(DeviceAddress address)
{
    g_pUsbDev = nullptr;
    for (const FoundSplicer& splicer : Scan()) {
        if (splicer.address == address) {
            g_pUsbDev = usb_open(splicer.device);
            break;
        }
    }
    return g_pUsbDev;
}

std::string LastUsbError() { return usb_strerror(); }
