// SPDX-License-Identifier: Apache-2.0
#pragma once
// The splicers on the buses, for a bench of them: their addresses, whether this user can use
// each, and opening one chosen by address.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct usb_dev_handle;

// Where a device sits, as lsusb names it: bus and device number.
struct DeviceAddress {
    int bus = 0;
    int device = 0;

    bool operator==(const DeviceAddress&) const = default;
};

// "BUS:DEV" in decimal, leading zeros allowed ("1:5", "001:005"); nullopt for anything else.
std::optional<DeviceAddress> ParseDeviceAddress(std::string_view text);
// "001:005".
std::string AddressText(DeviceAddress address);

enum class SplicerAccess { Ok, NoPermission, Busy, CannotOpen };

struct ListedSplicer {
    DeviceAddress address;
    SplicerAccess access = SplicerAccess::Ok;
    std::string reason;  // the hint or the failure; empty for Ok
};

// Initialises libusb and scans the buses; the splicers' addresses in the order OpenDevice tries
// them (libusb's own, unsorted: the first is the one a plain update opens).
std::vector<DeviceAddress> FindSplicers();

// FindSplicers, then each splicer opened, interface 0 claimed and at once released, and closed:
// nothing reaches the splicer. Debian's libusb 0.1 opens a node it may not write read-only and
// says nothing, so a missing right shows only at the claim.
std::vector<ListedSplicer> ListSplicers();

// As OpenSplicer, but the splicer at `address`; null (and g_pUsbDev null) when there is none
// there or its open fails.
usb_dev_handle* OpenSplicerAt(DeviceAddress address);

// usb_strerror(): what the last failed libusb call said.
std::string LastUsbError();
