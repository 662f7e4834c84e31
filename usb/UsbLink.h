// SPDX-License-Identifier: Apache-2.0
#pragma once
// The only code that talks to the splicer over USB (libusb 0.1). Every transfer takes the handle
// of the session that opened the splicer.

#include "formats/CancelCheck.h"
#include "usb/DeviceAddress.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct usb_dev_handle;
struct usb_device;

inline constexpr uint16_t kSplicerVendorId = 0x4711;
inline constexpr uint16_t kSplicerProductId = 0x2221;
inline constexpr int kSplicerConfiguration = 1;
inline constexpr int kSplicerInterface = 0;
inline constexpr int kBulkOutEndpoint = 0x02;
inline constexpr int kBulkInEndpoint = 0x82;
inline constexpr int kTransferAttempts = 50;

// The splicer's handle while a command holds it open (a DeviceSession), null otherwise.
extern usb_dev_handle* g_pUsbDev;

// Opening steps 1-3: initialise libusb and refresh the list of buses and their devices.
void ScanBuses();

// A trace of the calls on the splicers, for their maker: each call as it returns, one line led by
// the splicer's address, "001:002  usb_bulk_write(ep 0x02, 64 bytes, 50000 ms) = -5 EIO
// (Input/output error)". Called on the thread that made the call.
using UsbCallWatcher = void (*)(const std::string& line);
// Every call on a splicer from now on goes to `watcher` too; null, as at the start, ends the trace,
// which then costs a call the test of a pointer. A splicer opened before the trace began is
// named "?".
void WatchUsbCalls(UsbCallWatcher watcher);
// A line for the trace that is no call on a splicer but bears on the job beside them; nothing while
// the trace is off.
void TraceLine(const std::string& line);

// A splicer as the last scan found it.
struct FoundSplicer {
    DeviceAddress address;
    struct usb_device* device;
};

// ScanBuses, then every device with the splicer's IDs, in the order libusb lists them (unsorted:
// the first is the one a plain update opens). Nothing is opened.
std::vector<FoundSplicer> ScanForSplicers();

// Up to 50 attempts with no pause; an attempt that moved bytes ends them, also one that moved fewer
// than asked (a short transfer, which the caller counts as failed: another attempt could hand the
// splicer bytes it already took). Returns the last result, or nullopt when `cancelled` stopped it
// before an attempt. When an attempt after failed ones
// completes the transfer, the failed attempts are added to `*retries` (a cable or hub that is
// about to give up shows there before it does).
std::optional<int> BulkWriteRetry(usb_dev_handle* dev, int ep, const uint8_t* bytes, int size, int timeout,
    const CancelCheck& cancelled = {}, uint64_t* retries = nullptr);
std::optional<int> BulkReadRetry(usb_dev_handle* dev, int ep, uint8_t* bytes, int size, int timeout,
    const CancelCheck& cancelled = {}, uint64_t* retries = nullptr);

// usb_open on a splicer of the last scan; null when the open fails (LastUsbError says why).
usb_dev_handle* OpenFoundSplicer(const FoundSplicer& splicer);
int ConfigureSplicer(usb_dev_handle* dev);
int ClaimSplicer(usb_dev_handle* dev);
int ReleaseSplicer(usb_dev_handle* dev);
// A claim refused for want of rights (-EACCES, -EPERM) or because another program holds the
// interface (-EBUSY): every transfer after it would fail the same way, so a job ends there. Any
// other failed claim is a fault of that one call, and the job goes on.
inline bool ClaimRefused(int claimResult)
{
    return claimResult == -EACCES || claimResult == -EPERM || claimResult == -EBUSY;
}
// Releases interface 0 and closes `dev`; returns the result of usb_close.
int CloseDevice(usb_dev_handle* dev);
// Closes `dev`, whose interface was never claimed; returns the result of usb_close.
int CloseUnclaimed(usb_dev_handle* dev);

// How a stream of transfers is followed, from the thread it runs on: one shape for the update and
// the read-back.
struct TransferWatch {
    // Each event, in order: an update's header, each of its data blocks but the last, its final
    // transfer; each block read back.
    std::function<void()> announce;
    // Before every attempt, with its time-out; true stops the stream there.
    CancelCheck cancelled;
};

// How a stream of transfers ended.
struct TransferOutcome {
    enum class Status { Done, Failed, Cancelled };
    Status status = Status::Done;
    // Failed: the last attempt's result; for a short transfer the bytes it moved of `asked`.
    int libusbResult = 0;
    int asked = 0;  // the size of a transfer that came back short, 0 for any other outcome
    // Transfers that completed; after a stop also the index (from 0) of the one that did not.
    uint64_t completed = 0;
    // Failed attempts that a later attempt of the same transfer made good, over the whole stream.
    uint64_t retries = 0;

    bool done() const { return status == Status::Done; }
    bool cancelled() const { return status == Status::Cancelled; }
    bool cameShort() const { return status == Status::Failed && asked > 0; }

    // Takes the result of one transfer of `size` bytes from BulkWriteRetry or BulkReadRetry; true
    // when it moved them all and the stream goes on.
    bool Count(std::optional<int> result, int size)
    {
        if (!result) {
            status = Status::Cancelled;
            return false;
        }
        if (*result < size) {
            status = Status::Failed;
            libusbResult = *result;
            asked = *result >= 0 ? size : 0;
            return false;
        }
        ++completed;
        return true;
    }
};

// The splicer one command opened: g_pUsbDev points at it while the session holds it. On every way
// out it releases the interface if the session claimed it, and closes the splicer; nothing else.
class DeviceSession {
public:
    DeviceSession(usb_dev_handle* handle, DeviceAddress address);
    DeviceSession(DeviceSession&& other) noexcept;
    // Closes what this session held, then holds the other's splicer.
    DeviceSession& operator=(DeviceSession&& other) noexcept;
    ~DeviceSession();

    usb_dev_handle* Handle() const { return m_handle; }
    DeviceAddress Address() const { return m_address; }

    int Configure();
    // From here on Close releases the interface, also after a refused claim.
    int Claim();
    // Releases what was claimed and closes; returns the result of usb_close.
    int Close();

private:
    usb_dev_handle* m_handle;
    DeviceAddress m_address;
    bool m_claimed = false;
};

// Opening steps 1-4: ScanBuses, then the first splicer in bus order (or the one at `address`),
// opened. nullopt when there is none or its open fails; a second splicer is never tried.
std::optional<DeviceSession> OpenSplicer(std::optional<DeviceAddress> address = std::nullopt);
// Opening step 4 alone: the first of the splicers a scan found, or the one at `address`, opened.
std::optional<DeviceSession> OpenScanned(const std::vector<FoundSplicer>& found, std::optional<DeviceAddress> address);
