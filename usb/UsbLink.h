// SPDX-License-Identifier: Apache-2.0
#pragma once
// The only code that talks to the splicer over USB (libusb 0.1). Every function takes the handle;
// the commands pass g_pUsbDev.

#include "formats/CancelCheck.h"

#include <cstdint>
#include <optional>
#include <utility>

struct usb_dev_handle;
struct usb_device;

inline constexpr uint16_t kSplicerVendorId = 0x4711;
inline constexpr uint16_t kSplicerProductId = 0x2221;
inline constexpr int kSplicerConfiguration = 1;
inline constexpr int kSplicerInterface = 0;
inline constexpr int kBulkOutEndpoint = 0x02;
inline constexpr int kBulkInEndpoint = 0x82;
inline constexpr int kTransferAttempts = 50;

// The device opened by the command now running; every command opens it anew.
extern usb_dev_handle* g_pUsbDev;

// Opening steps 1-3: initialise libusb and refresh the list of buses and their devices.
void ScanBuses();

// The device carries the splicer's vendor and product IDs.
bool IsSplicer(const struct usb_device& device);

// Opening steps 1-4: ScanBuses, then open the first splicer.
// Returns the handle (also stored in g_pUsbDev) or null.
usb_dev_handle* OpenSplicer();

// The first device in bus order with the splicer's IDs, opened; null when there is none
// or its open fails (a second splicer is never tried).
usb_dev_handle* OpenDevice();

// Up to 50 attempts with no pause; any result >= 0 counts as done. Returns the last result, or
// nullopt when `cancelled` stopped it before an attempt.
std::optional<int> BulkWriteRetry(
    usb_dev_handle* dev, int ep, const uint8_t* bytes, int size, int timeout, const CancelCheck& cancelled = {});
std::optional<int> BulkReadRetry(
    usb_dev_handle* dev, int ep, uint8_t* bytes, int size, int timeout, const CancelCheck& cancelled = {});

int ConfigureSplicer(usb_dev_handle* dev);  // usb_set_configuration(dev, 1)
int ClaimSplicer(usb_dev_handle* dev);  // usb_claim_interface(dev, 0)
// Releases interface 0 and closes `dev`; returns the result of usb_close.
int CloseDevice(usb_dev_handle* dev);

// How a stream of transfers ended.
struct TransferOutcome {
    enum class Status { Done, Failed, Cancelled };
    Status status = Status::Done;
    int libusbResult = 0;  // Failed: the last attempt's result
    // Transfers that completed; after a stop also the index (from 0) of the one that did not.
    uint64_t completed = 0;

    bool done() const { return status == Status::Done; }
    bool cancelled() const { return status == Status::Cancelled; }

    // Takes one transfer's result from BulkWriteRetry or BulkReadRetry; true when it completed
    // and the stream goes on.
    bool Count(std::optional<int> result)
    {
        if (!result) {
            status = Status::Cancelled;
            return false;
        }
        if (*result < 0) {
            status = Status::Failed;
            libusbResult = *result;
            return false;
        }
        ++completed;
        return true;
    }
};

// The open device of one command: released and closed when the command leaves by any path
// that did not close it itself. Holds g_pUsbDev by reference and clears it on close.
class DeviceSession {
public:
    explicit DeviceSession(usb_dev_handle*& dev)
        : m_dev(dev)
    {
    }
    ~DeviceSession()
    {
        if (m_dev)
            Close();
    }
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // The result of usb_close.
    int Close() { return CloseDevice(std::exchange(m_dev, nullptr)); }

private:
    usb_dev_handle*& m_dev;
};
