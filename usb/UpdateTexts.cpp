// SPDX-License-Identifier: Apache-2.0
#include "usb/UpdateTexts.h"

#include "usb/StopSignals.h"
#include "usb/UpdateStream.h"

// Words the translated messages for an update refused because its file is empty and for one ended
// by a signal, where the number of completed transfers decides whether blocks are reported.
std::string EmptyFileText(const std::string& shownName)
{
    return Format(Tr("\"%s\" is empty: nothing was sent."), shownName.c_str());
}

std::string StoppedUpdateText(int signal, uint64_t completedTransfers, uint32_t blockCount)
{
    const std::string name = SignalName(signal);
    // A count of 1 means the header went out, so the text below then reports 0 blocks.
    if (completedTransfers == 0)
        return Format(Tr("stopped by %s before anything was sent; the splicer is released and closed"), name.c_str());
    return Format(Tr("stopped by %s: %llu of %u blocks were sent, so the splicer holds an incomplete update; it is "
                     "released and closed"),
        name.c_str(), static_cast<unsigned long long>(AcknowledgedBlocks(completedTransfers, blockCount)), blockCount);
}
