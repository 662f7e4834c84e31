// SPDX-License-Identifier: Apache-2.0
#include "cli/ListCommand.h"

#include "cli/Report.h"
#include "cli/StandardOutput.h"
#include "usb/SplicerList.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string JsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace

int ListCommand(bool json)
{
    const std::vector<ListedSplicer> splicers = ListSplicers();
    if (json) {
        std::string text = "[";
        for (size_t i = 0; i < splicers.size(); ++i) {
            const ListedSplicer& splicer = splicers[i];
            text += std::string(i ? ",\n " : "\n ") + "{\"address\": " + JsonString(AddressText(splicer.address))
                + ", \"access\": " + JsonString(AccessWord(splicer.access, true));
            if (!splicer.reason.empty())
                text += ", \"reason\": " + JsonString(splicer.reason);
            text += "}";
        }
        PutOut(text + (splicers.empty() ? "" : "\n") + "]\n");
    } else {
        std::string text;
        for (const ListedSplicer& splicer : splicers)
            text += AddressText(splicer.address) + "  " + AccessText(splicer) + "\n";
        PutOut(text);
    }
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
