// SPDX-License-Identifier: Apache-2.0
#include "usb/FrameReadBack.h"

#include "usb/StopSignals.h"

TransferOutcome ReadFrame(usb_dev_handle* dev, std::span<uint8_t, kFrameBytes> frame, const TransferWatch& watch)
{
    TransferOutcome outcome;
    for (size_t block = 0; block < kFrameBlocks; ++block) {
        // A false from Count ends the read at this block. The outcome returned then also carries
        // the retries that BulkReadRetry was given to count.
        if (!outcome.Count(BulkReadRetry(dev, kBulkInEndpoint, frame.data() + block * kFrameBlockBytes,
                               int{kFrameBlockBytes}, kFrameReadTimeoutMs, watch.cancelled, &outcome.retries),
                int{kFrameBlockBytes}))
            return outcome;
        // The callback is optional, hence the test; it runs only after Count has accepted the
        // block.
        if (watch.announce)
            watch.announce();
    }
    return outcome;
}

std::string StoppedReadText(int signal)
{
    return Format(
        Tr("stopped by %s: nothing was saved; the splicer is released and closed"), SignalName(signal).c_str());
}
