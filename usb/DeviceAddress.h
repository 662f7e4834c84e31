// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where a splicer sits on the buses, as lsusb names it.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

struct DeviceAddress {
    int bus = 0;
    int device = 0;

    auto operator<=>(const DeviceAddress&) const = default;
};

// "BUS:DEV" in decimal, leading zeros allowed ("1:5", "001:005"); nullopt for anything else.
std::optional<DeviceAddress> ParseDeviceAddress(std::string_view text);
// "001:005".
std::string AddressText(DeviceAddress address);
// libusb 0.1 names buses and devices by their usbfs folders and files ("001", "005").
std::optional<DeviceAddress> AddressOfNames(std::string_view busName, std::string_view deviceName);
