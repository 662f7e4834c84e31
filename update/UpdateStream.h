#pragma once
// The block stream that carries an update to the splicer's OUT endpoint.

#include <array>
#include <cstdint>
#include <functional>
#include <span>

struct usb_dev_handle;

inline constexpr uint32_t kBlockSize = 64;
inline constexpr int kLongTimeoutMs = 500000;  // header, final transfer, end block
inline constexpr int kBlockTimeoutMs = 50000;  // each full data block

using Block = std::array<uint8_t, kBlockSize>;

struct UpdateNotifications {
    std::function<void()> headerSent;
    std::function<void(uint32_t index)> blockSent;  // data blocks only, from 0
};

uint8_t UpdateFillByte(uint8_t mode);
uint32_t UpdateBlockCount(uint32_t length);
Block BuildUpdateHeader(uint8_t mode, uint32_t count);

// Sends header, data blocks, final transfer and end block straight from `data`.
// Returns false when a transfer fails after all its attempts, and puts that transfer's libusb
// result into `failedResult` when given; the device is left open.
// Empty data is refused before any transfer: it has no final transfer to send.
bool SendUpdateStream(usb_dev_handle* dev, uint8_t mode, std::span<const uint8_t> data,
    const UpdateNotifications& notifications = {}, int* failedResult = nullptr);
