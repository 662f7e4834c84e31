// SPDX-License-Identifier: Apache-2.0
#include "cli/ListCommand.h"

#include "cli/Report.h"
#include "formats/Json.h"
#include "usb/SplicerList.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

int ListCommand(bool json)
{
    std::vector<ListedSplicer> splicers = ListSplicers();
    // libusb 0.1 lists the splicers in no useful order; a plain update opens the first it lists.
    const DeviceAddress chosen = splicers.empty() ? DeviceAddress{} : splicers.front().address;
    std::sort(splicers.begin(), splicers.end(), [](const ListedSplicer& a, const ListedSplicer& b) {
        return std::pair(a.address.bus, a.address.device) < std::pair(b.address.bus, b.address.device);
    });
    if (json) {
        std::string text = "[";
        for (size_t i = 0; i < splicers.size(); ++i) {
            const ListedSplicer& splicer = splicers[i];
            text += std::string(i ? ",\n " : "\n ") + "{\"address\": " + JsonString(AddressText(splicer.address))
                + ", \"access\": " + JsonString(AccessWord(splicer.access, true));
            if (!splicer.reason.empty())
                text += ", \"reason\": " + JsonString(splicer.reason);
            text += std::string(", \"default\": ") + (splicer.address == chosen ? "true" : "false") + "}";
        }
        std::printf("%s%s]\n", text.c_str(), splicers.empty() ? "" : "\n");
    } else {
        for (const ListedSplicer& splicer : splicers)
            std::printf("%s  %s%s\n", AddressText(splicer.address).c_str(), AccessText(splicer).c_str(),
                splicer.address == chosen ? "  (default)" : "");
    }
    std::fflush(stdout);
    if (splicers.empty())
        return Fail(kDeviceFailure, kNoSplicerFound);
    if (std::none_of(
            splicers.begin(), splicers.end(), [](const ListedSplicer& s) { return s.access == SplicerAccess::Ok; })) {
        std::string why;
        for (const ListedSplicer& splicer : splicers)
            why += "\n" + AddressText(splicer.address) + "  " + AccessText(splicer);
        return Fail(kDeviceFailure, "no splicer can be used:" + why);
    }
    return kDone;
}
