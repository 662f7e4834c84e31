// SPDX-License-Identifier: Apache-2.0
#include "cli/ListCommand.h"

#include "cli/Report.h"
#include "cli/StandardOutput.h"
#include "formats/Catalogue.h"
#include "formats/Json.h"
#include "formats/Utf8.h"
#include "usb/SplicerList.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// A line per splicer, its address, serial and port in columns as wide as their widest cell, then
// its state: "001:002  SN-B7  port 1-1.3  ok". A serial or port that is not known is a dash, so
// that the columns stay in line.
std::string PlainList(const std::vector<ListedSplicer>& splicers, DeviceAddress chosen)
{
    std::vector<std::array<std::string, 3>> rows;
    std::array<size_t, 3> widths{};
    for (const ListedSplicer& splicer : splicers) {
        // "port 1-1.3", in the reader's language: the path as --port takes it, after its word.
        const std::array<std::string, 3> row
            = {AddressText(splicer.address), splicer.serial ? ShownSerial(*splicer.serial) : "-",
                splicer.port.empty() ? "-" : ChoiceName({SplicerChoice::By::Port, {}, splicer.port})};
        for (size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], TextColumns(row[column]));
        rows.push_back(row);
    }
    std::string text;
    for (size_t i = 0; i < splicers.size(); ++i) {
        for (size_t column = 0; column < rows[i].size(); ++column)
            text += rows[i][column] + std::string(widths[column] - TextColumns(rows[i][column]) + 2, ' ');
        text += AccessText(splicers[i]) + (splicers[i].address == chosen ? Tr("  (default)") : "") + "\n";
    }
    return text;
}

}  // namespace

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
            text += std::string(i ? ",\n " : "\n ") + "{\"address\": " + JsonString(AddressText(splicer.address));
            // As the history keeps them.
            if (splicer.serial)
                text += ", \"serial\": " + JsonString(ShownBytes(*splicer.serial));
            if (!splicer.port.empty())
                text += ", \"port\": " + JsonString(ShownBytes(splicer.port));
            text += ", \"access\": " + JsonString(AccessWord(splicer.access, true));
            if (!splicer.reason.empty())
                text += ", \"reason\": " + JsonString(splicer.reason);
            text += std::string(", \"default\": ") + (splicer.address == chosen ? "true" : "false") + "}";
        }
        printer.OutJson(text + (splicers.empty() ? "" : "\n") + "]\n");
    } else {
        printer.Out(PlainList(splicers, chosen));
    }
    if (splicers.empty())
        return printer.Fail(kDeviceFailure, Tr(kNoSplicerFound));
    if (std::none_of(
            splicers.begin(), splicers.end(), [](const ListedSplicer& s) { return s.access == SplicerAccess::Ok; })) {
        std::string why;
        for (const ListedSplicer& splicer : splicers)
            why += "\n" + SplicerName(splicer) + "  " + AccessText(splicer);
        return printer.Fail(kDeviceFailure, Tr("no splicer can be used:") + why);
    }
    return kDone;
}
