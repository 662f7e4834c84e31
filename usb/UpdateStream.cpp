// SPDX-License-Identifier: Apache-2.0
#include "usb/UpdateStream.h"

#include <algorithm>
#include <cstdint>

// Sends an update as an ordered run of transfers: a 64-byte header, full data blocks, a final
// transfer of 1 to 64 bytes and a block of 0xFF. The header carries a fill byte chosen by mode and
// the block count, and the same count bounds the sending loop, so announced and sent blocks agree.
// Each transfer's result is folded into one outcome, and the first that fails or is cancelled ends
// the stream.
uint8_t UpdateFillByte(uint8_t mode)
{
    switch (mode) {
    case 0:
        return 0x55;
    case 1:
        return 0xAA;
    case 2:
        return 0x33;
    case 3:
        return 0x22;
    default:
        return 0x5A;
    }
}

// Rounds up without adding to the length first, so a length near UINT32_MAX cannot wrap: 130 gives
// 2 + 1 = 3, 128 gives 2.
uint32_t UpdateBlockCount(uint32_t length) { return (length >> 6) + ((length & 0x3F) != 0 ? 1 : 0); }

uint32_t AcknowledgedBlocks(uint64_t completedTransfers, uint32_t blockCount)
{
    // For 3 blocks, 1 transfer gives 0, 4 give 3, and 5, with the end block, still give 3.
    return completedTransfers == 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(completedTransfers - 1, blockCount));
}

Block BuildUpdateHeader(uint8_t mode, uint32_t count)
{
    Block header;
    std::fill(header.begin(), header.begin() + 60, UpdateFillByte(mode));
    // Low byte first: a count of 0x0102 is stored as 02 01 00 00.
    header[60] = static_cast<uint8_t>(count);
    header[61] = static_cast<uint8_t>(count >> 8);
    header[62] = static_cast<uint8_t>(count >> 16);
    header[63] = static_cast<uint8_t>(count >> 24);
    return header;
}

// Flattened: the transfer wrapper and its retry count inline into the per-block loop whatever the
// inliner's size estimate says, so the stream costs a few instructions per transfer over the bare
// usb_bulk_write calls (bench_update under callgrind).
__attribute__((flatten)) TransferOutcome SendUpdateStream(
    usb_dev_handle* dev, uint8_t mode, std::span<const uint8_t> data, const TransferWatch& watch)
{
    TransferOutcome outcome;
    if (data.empty() || data.size() > UINT32_MAX) {
        outcome.status = TransferOutcome::Status::Failed;
        return outcome;
    }
    const uint32_t length = static_cast<uint32_t>(data.size());
    const uint32_t count = UpdateBlockCount(length);
    const auto sent = [&](const uint8_t* bytes, int size, int timeout) {
        return outcome.Count(
            BulkWriteRetry(dev, kBulkOutEndpoint, bytes, size, timeout, watch.cancelled, &outcome.retries), size);
    };

    const Block header = BuildUpdateHeader(mode, count);
    if (!sent(header.data(), kBlockSize, kLongTimeoutMs))
        return outcome;
    if (watch.announce)
        watch.announce();

    // Empty data was refused above, so count is at least 1 and count - 1 cannot wrap.
    for (uint32_t index = 0; index < count - 1; ++index) {
        if (!sent(data.data() + size_t{kBlockSize} * index, kBlockSize, kBlockTimeoutMs))
            return outcome;
        if (watch.announce)
            watch.announce();
    }

    // For 130 bytes the offset is 128 and 2 bytes remain; for 128 it is 64 and a whole block
    // remains, so the final transfer is not empty.
    const size_t finalOffset = size_t{kBlockSize} * (count - 1);
    if (!sent(data.data() + finalOffset, static_cast<int>(length - finalOffset), kLongTimeoutMs))
        return outcome;
    if (watch.announce)
        watch.announce();

    Block endBlock;
    endBlock.fill(0xFF);
    // The result needs no test here: the outcome has already recorded it and is returned either
    // way.
    sent(endBlock.data(), kBlockSize, kLongTimeoutMs);
    return outcome;
}
