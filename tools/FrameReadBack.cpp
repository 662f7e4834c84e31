#include "tools/FrameReadBack.h"

#include "usb/UsbLink.h"

bool ReadFrame(usb_dev_handle* dev, std::span<uint8_t, kFrameBytes> frame, const std::function<void()>& blockReceived,
    int* failedResult)
{
    for (size_t block = 0; block < kFrameBlocks; ++block) {
        // A short read counts as done: the rest of its block keeps what the buffer held.
        const int result = BulkReadRetry(
            dev, kBulkInEndpoint, frame.data() + block * kFrameBlockBytes, int{kFrameBlockBytes}, kFrameReadTimeoutMs);
        if (result < 0) {
            if (failedResult)
                *failedResult = result;
            return false;
        }
        if (blockReceived)
            blockReceived();
    }
    return true;
}
