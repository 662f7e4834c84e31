// SPDX-License-Identifier: Apache-2.0
#pragma once
// The block stream that carries an update to the splicer's OUT endpoint.

#include "usb/UsbLink.h"

#include <array>
#include <cstdint>
#include <span>

inline constexpr uint32_t kBlockSize = 64;
inline constexpr int kLongTimeoutMs = 500000;  // header, final transfer, end block
inline constexpr int kBlockTimeoutMs = 50000;  // each full data block

using Block = std::array<uint8_t, kBlockSize>;

uint8_t UpdateFillByte(uint8_t mode);
uint32_t UpdateBlockCount(uint32_t length);
// The data blocks of `blockCount` that the splicer acknowledged after `completedTransfers`: the
// header comes first, and the end block after the last data block is not a block of the file.
uint32_t AcknowledgedBlocks(uint64_t completedTransfers, uint32_t blockCount);
Block BuildUpdateHeader(uint8_t mode, uint32_t count);

// Sends header, data blocks, final transfer and end block straight from `data`; transfer 0 is
// the header, transfer count + 1 the end block. `watch` hears of the header, each data block but
// the last and the final transfer. The device is left open whatever the outcome. Empty data is
// refused before any transfer (Failed, result 0): it has no final transfer.
TransferOutcome SendUpdateStream(
    usb_dev_handle* dev, uint8_t mode, std::span<const uint8_t> data, const TransferWatch& watch = {});
