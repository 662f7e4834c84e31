#include "usb/FrameReadBack.h"

TransferOutcome ReadFrame(usb_dev_handle* dev, std::span<uint8_t, kFrameBytes> frame,
    const std::function<void()>& blockReceived, const CancelCheck& cancelled)
{
    TransferOutcome outcome;
    for (size_t block = 0; block < kFrameBlocks; ++block) {
        // A short read counts as done: the rest of its block keeps what the buffer held.
        const std::optional<int> result = BulkReadRetry(dev, kBulkInEndpoint, frame.data() + block * kFrameBlockBytes,
            int{kFrameBlockBytes}, kFrameReadTimeoutMs, cancelled);
        if (!result) {
            outcome.status = TransferOutcome::Status::Cancelled;
            return outcome;
        }
        if (*result < 0) {
            outcome.status = TransferOutcome::Status::Failed;
            outcome.libusbResult = *result;
            return outcome;
        }
        ++outcome.completed;
        if (blockReceived)
            blockReceived();
    }
    return outcome;
}
