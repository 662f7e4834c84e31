// SPDX-License-Identifier: Apache-2.0
#include "cli/ListCommand.h"

#include "cli/Report.h"
#include "formats/Catalogue.h"
#include "formats/Json.h"
#include "usb/SplicerList.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

int ListCommand(bool json, const Printer& printer)
{
    std::vector<ListedSplicer> splicers = ListSplicers();
    // A plain update opens the first libusb lists.
    const DeviceAddress chosen = splicers.empty() ? DeviceAddress{} : splicers.front().address;
    SortByAddress(splicers);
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
        printer.OutJson(text + (splicers.empty() ? "" : "\n") + "]\n");
    } else {
        std::string text;
        for (const ListedSplicer& splicer : splicers)
            text += AddressText(splicer.address) + "  " + AccessText(splicer)
                + (splicer.address == chosen ? Tr("  (default)") : "") + "\n";
        printer.Out(text);
    }
    if (splicers.empty())
        return printer.Fail(kDeviceFailure, Tr(kNoSplicerFound));
    if (std::none_of(
            splicers.begin(), splicers.end(), [](const ListedSplicer& s) { return s.access == SplicerAccess::Ok; })) {
        std::string why;
        for (const ListedSplicer& splicer : splicers)
            why += "\n" + AddressText(splicer.address) + "  " + AccessText(splicer);
        return printer.Fail(kDeviceFailure, Tr("no splicer can be used:") + why);
    }
    return kDone;
}
