// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reads the simulated splicer's call record back into transfers.

#include "sim/SimControl.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

// Turns lines of the simulated splicer's call log into data a test can compare. BulkWrites parses
// the bulk write lines into BulkTransfer records, while CallsStartingWith hands back the matching
// lines as text. Both keep the log's order, and read sim::Calls() at the moment of the call unless
// given a list.
struct BulkTransfer {
    int endpoint = 0;
    int length = 0;
    int timeout = 0;
    int result = 0;
    std::vector<uint8_t> bytes;  // offered (writes only)
};

inline std::vector<BulkTransfer> BulkWrites(const std::vector<std::string>& calls = sim::Calls())
{
    std::vector<BulkTransfer> writes;
    for (const std::string& line : calls) {
        if (line.rfind("usb_bulk_write ", 0) != 0)
            continue;
        // 15 is the length of the prefix with its space.
        std::istringstream in(line.substr(15));
        BulkTransfer transfer;
        std::string endpoint, arrow, hex;
        in >> endpoint >> transfer.length >> transfer.timeout >> arrow >> transfer.result >> hex;
        transfer.endpoint = std::stoi(endpoint, nullptr, 16);
        // Two hex digits make a byte; an odd last digit is dropped.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            transfer.bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        writes.push_back(std::move(transfer));
    }
    return writes;
}

inline std::vector<std::string> CallsStartingWith(
    const std::string& prefix, const std::vector<std::string>& calls = sim::Calls())
{
    std::vector<std::string> matching;
    for (const std::string& line : calls)
        if (line.rfind(prefix, 0) == 0)
            matching.push_back(line);
    return matching;
}
