// SPDX-License-Identifier: Apache-2.0
#include "usb/UpdateTexts.h"

#include "usb/StopSignals.h"

#include <algorithm>

std::string EmptyFileText(const std::string& shownName) { return "\"" + shownName + "\" is empty: nothing was sent."; }

std::string StoppedUpdateText(int signal, uint64_t completedTransfers, uint32_t blockCount)
{
    const std::string stopped = "stopped by " + SignalName(signal);
    if (completedTransfers == 0)
        return stopped + " before anything was sent; the splicer is released and closed";
    // The header comes first; the end block after the last data block is not a block of the file.
    const uint64_t blocks = std::min<uint64_t>(completedTransfers - 1, blockCount);
    return stopped + ": " + std::to_string(blocks) + " of " + std::to_string(blockCount)
        + " blocks were sent, so the splicer holds an incomplete update; it is released and closed";
}
