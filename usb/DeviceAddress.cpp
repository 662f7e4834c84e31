// SPDX-License-Identifier: Apache-2.0
#include "usb/DeviceAddress.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace {

// A decimal part of an address: digits only, as many leading zeros as the user likes.
std::optional<int> AddressPart(std::string_view text)
{
    // Signs and spaces are refused too, so "+5" and " 5" are not addresses.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // For "005" this is 2, leaving "5". For "000" the search finds nothing, and min turns npos
    // into the full length, so the text becomes empty and the value stays 0, which is refused
    // below.
    const size_t significant = std::min(text.find_first_not_of('0'), text.size());
    text.remove_prefix(significant);
    int value = 0;
    // At most three significant digits keep the value within 999, the width AddressText prints.
    if (text.size() > 3
        || (!text.empty() && std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}))
        return std::nullopt;
    if (value < 1)
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<DeviceAddress> AddressOfNames(std::string_view busName, std::string_view deviceName)
{
    const std::optional<int> bus = AddressPart(busName);
    const std::optional<int> device = AddressPart(deviceName);
    if (!bus || !device)
        return std::nullopt;
    return DeviceAddress{*bus, *device};
}

std::optional<DeviceAddress> ParseDeviceAddress(std::string_view text)
{
    // The first colon splits the text; "1:2:3" leaves "2:3" as the device, which AddressPart
    // refuses.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    return AddressOfNames(text.substr(0, colon), text.substr(colon + 1));
}

std::string AddressText(DeviceAddress address)
{
    char text[16];
    std::snprintf(text, sizeof text, "%03d:%03d", address.bus, address.device);
    return text;
}
