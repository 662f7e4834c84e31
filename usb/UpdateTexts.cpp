// SPDX-License-Identifier: Apache-2.0
#include "usb/UpdateTexts.h"

#include "usb/StopSignals.h"
#include "usb/UpdateStream.h"

std::string EmptyFileText(const std::string& shownName) { return "\"" + shownName + "\" is empty: nothing was sent."; }

std::string StoppedUpdateText(int signal, uint64_t completedTransfers, uint32_t blockCount)
{
    const std::string stopped = "stopped by " + SignalName(signal);
    if (completedTransfers == 0)
        return stopped + " before anything was sent; the splicer is released and closed";
    return stopped + ": " + std::to_string(AcknowledgedBlocks(completedTransfers, blockCount)) + " of "
        + std::to_string(blockCount)
        + " blocks were sent, so the splicer holds an incomplete update; it is released and closed";
}
