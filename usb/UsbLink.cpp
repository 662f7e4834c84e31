// SPDX-License-Identifier: Apache-2.0
#include "usb/UsbLink.h"

#include "formats/Catalogue.h"
#include "usb/StopSignals.h"

#include <usb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

// Finds, opens, claims and closes the splicer through libusb 0.1 and moves data over its bulk
// endpoints. A scan yields the candidates, OpenScanned opens one and hands the handle to a
// DeviceSession, and the session's Close, called directly or by its destructor, gives it up. Bulk
// transfers run through Retry, which asks the cancel check before each attempt. While a watcher is
// set, the calls made on a handle are reported to it through Traced.
usb_dev_handle* g_pUsbDev = nullptr;

void ScanBuses()
{
    usb_init();
    usb_find_busses();
    usb_find_devices();
}

namespace {

UsbCallWatcher g_watcher = nullptr;

// The splicers opened while the trace is on, by handle, for the address that leads their lines.
struct TracedSplicer {
    usb_dev_handle* handle;
    DeviceAddress address;
};
// Filled only while a watcher is set, but cleaned at each close even if the trace has ended by
// then, so no entry outlives its handle.
std::vector<TracedSplicer> g_traced;

std::string TracedAddress(usb_dev_handle* dev)
{
    const auto held
        = std::find_if(g_traced.begin(), g_traced.end(), [dev](const TracedSplicer& t) { return t.handle == dev; });
    return held == g_traced.end() ? std::string("?") : AddressText(held->address);
}

// As strace writes a result: "64", or "-5 EIO (Input/output error)" for libusb's negative errno.
std::string ResultText(int result)
{
    std::string text = std::to_string(result);
    if (result >= 0)
        return text;
    // The name is null for a number glibc does not know; the text then stays the bare number.
    if (const char* name = ::strerrorname_np(-result))
        text += std::string(" ") + name + " (" + ::strerrordesc_np(-result) + ")";
    return text;
}

// The call's `result`, traced when the trace is on; `describe` writes the call only then.
template <typename Describe> int Traced(usb_dev_handle* dev, int result, const Describe& describe)
{
    // The call has already been made when its result arrives here as an argument, so this only
    // reports it, and the texts are built only for a watcher.
    if (g_watcher) [[unlikely]]
        g_watcher(TracedAddress(dev) + "  " + describe() + " = " + ResultText(result));
    return result;
}

std::string TransferText(const char* call, int ep, int size, int timeout)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s(ep 0x%02x, %d bytes, %d ms)", call, ep, size, timeout);
    return text;
}

// Sets the global handle and the open state told to the stop-signal code together, so the two
// cannot disagree.
void HoldSplicer(usb_dev_handle* handle)
{
    g_pUsbDev = handle;
    NoteSplicerOpen(handle != nullptr);
}

bool IsSplicer(const struct usb_device& device)
{
    return device.descriptor.idVendor == kSplicerVendorId && device.descriptor.idProduct == kSplicerProductId;
}

}  // namespace

std::optional<DeviceSession> OpenScanned(const std::vector<FoundSplicer>& found, std::optional<DeviceAddress> address)
{
    // An empty scan needs no case of its own: begin() equals end() there, so both branches lead to
    // the test below.
    const auto chosen = address ? std::find_if(found.begin(), found.end(),
                            [&](const FoundSplicer& splicer) { return splicer.address == *address; })
                                : found.begin();
    if (chosen == found.end())
        return std::nullopt;
    usb_dev_handle* handle = OpenFoundSplicer(*chosen);
    if (!handle)
        return std::nullopt;
    return DeviceSession(handle, chosen->address);
}

namespace {

// Repeats only attempts with a negative result and returns the last one when all fail. The
// time-out applies to each attempt, not to the whole: 50 attempts of 50000 ms can take about 42
// minutes unless `cancelled` ends them.
template <typename Transfer>
std::optional<int> Retry(Transfer transfer, int size, int timeout, const CancelCheck& cancelled, uint64_t* retries)
{
    int ret = 0;
    for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
        // Marked before the check, so that a signal between the check and the attempt is answered too.
        const AttemptUnderWay underWay(timeout);
        // A stop after failed attempts also returns nullopt, so the caller sees a cancellation and
        // not the last error.
        if (cancelled && cancelled(timeout))
            return std::nullopt;
        ret = transfer();
        // Zero bytes ends the loop too; TransferOutcome::Count then treats it as a short transfer.
        if (ret >= 0) {
            // The attempt index equals the failures before it: success on the third try adds 2. A
            // short transfer adds nothing, as it did not make them good.
            if (retries && ret == size)
                *retries += unsigned(attempt);  // inlined into the stream, free on a first attempt
            break;
        }
    }
    return ret;
}

}  // namespace

void WatchUsbCalls(UsbCallWatcher watcher) { g_watcher = watcher; }

void TraceLine(const std::string& line)
{
    if (g_watcher)
        g_watcher(line);
}

// The device pointers belong to libusb's own list, which a later scan may change, so open from the
// latest result. A device whose bus and file names give no address is left out.
std::vector<FoundSplicer> ScanForSplicers()
{
    ScanBuses();
    std::vector<FoundSplicer> found;
    for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
        for (struct usb_device* device = bus->devices; device; device = device->next)
            if (IsSplicer(*device))
                if (const std::optional<DeviceAddress> address = AddressOfNames(bus->dirname, device->filename))
                    found.push_back({*address, device});
    return found;
}

std::optional<DeviceSession> OpenSplicer(std::optional<DeviceAddress> address)
{
    return OpenScanned(ScanForSplicers(), address);
}

std::optional<int> BulkWriteRetry(usb_dev_handle* dev, int ep, const uint8_t* bytes, int size, int timeout,
    const CancelCheck& cancelled, uint64_t* retries)
{
    return Retry(
        [&] {
            return Traced(dev, usb_bulk_write(dev, ep, reinterpret_cast<const char*>(bytes), size, timeout),
                [&] { return TransferText("usb_bulk_write", ep, size, timeout); });
        },
        size, timeout, cancelled, retries);
}

std::optional<int> BulkReadRetry(
    usb_dev_handle* dev, int ep, uint8_t* bytes, int size, int timeout, const CancelCheck& cancelled, uint64_t* retries)
{
    return Retry(
        [&] {
            return Traced(dev, usb_bulk_read(dev, ep, reinterpret_cast<char*>(bytes), size, timeout),
                [&] { return TransferText("usb_bulk_read", ep, size, timeout); });
        },
        size, timeout, cancelled, retries);
}

usb_dev_handle* OpenFoundSplicer(const FoundSplicer& splicer)
{
    usb_dev_handle* handle = usb_open(splicer.device);
    if (g_watcher) [[unlikely]] {
        // Remembered before any later call on the handle, so that their trace lines can show the
        // address.
        if (handle)
            g_traced.push_back({handle, splicer.address});
        g_watcher(AddressText(splicer.address)
            + "  usb_open() = " + (handle ? std::string("ok") : "NULL (" + FromLocaleCharset(usb_strerror()) + ")"));
    }
    return handle;
}

int ConfigureSplicer(usb_dev_handle* dev)
{
    return Traced(dev, usb_set_configuration(dev, kSplicerConfiguration),
        [] { return "usb_set_configuration(" + std::to_string(kSplicerConfiguration) + ")"; });
}

int ClaimSplicer(usb_dev_handle* dev)
{
    return Traced(dev, usb_claim_interface(dev, kSplicerInterface),
        [] { return "usb_claim_interface(" + std::to_string(kSplicerInterface) + ")"; });
}

int ReleaseSplicer(usb_dev_handle* dev)
{
    return Traced(dev, usb_release_interface(dev, kSplicerInterface),
        [] { return "usb_release_interface(" + std::to_string(kSplicerInterface) + ")"; });
}

int CloseDevice(usb_dev_handle* dev)
{
    // The release result goes only to the trace; the device is closed even when the release fails.
    ReleaseSplicer(dev);
    return CloseUnclaimed(dev);
}

int CloseUnclaimed(usb_dev_handle* dev)
{
    const int closed = Traced(dev, usb_close(dev), [] { return std::string("usb_close()"); });
    // Erased after the close was traced, since that line still looks up the address by handle. A
    // later open could return the same pointer, which must not find this old address.
    std::erase_if(g_traced, [dev](const TracedSplicer& t) { return t.handle == dev; });
    return closed;
}

DeviceSession::DeviceSession(usb_dev_handle* handle, DeviceAddress address)
    : m_handle(handle)
    , m_address(address)
{
    HoldSplicer(handle);
}

// The global handle needs no update, as the same device stays open under a new owner. The source
// is left with null, so its destructor closes nothing.
DeviceSession::DeviceSession(DeviceSession&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr))
    , m_address(other.m_address)
    , m_claimed(std::exchange(other.m_claimed, false))
{
}

DeviceSession& DeviceSession::operator=(DeviceSession&& other) noexcept
{
    if (this != &other) {
        // The old device is closed before the new handle is taken over, because Close works on
        // m_handle and m_claimed and may clear the global that is set again below.
        if (m_handle)
            Close();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_address = other.m_address;
        m_claimed = std::exchange(other.m_claimed, false);
        HoldSplicer(m_handle);
    }
    return *this;
}

DeviceSession::~DeviceSession()
{
    if (m_handle)
        Close();
}

int DeviceSession::Configure() { return ConfigureSplicer(m_handle); }

int DeviceSession::Claim()
{
    // A refused claim is still ended with a release: the update goes on after it, as the splicer's
    // tools always have, and its close steps stay the same either way.
    m_claimed = true;
    return ClaimSplicer(m_handle);
}

// Needs a held handle; the destructor and the move assignment test for one first. Both members are
// reset on the way, so the destructor does not close the device a second time.
int DeviceSession::Close()
{
    usb_dev_handle* handle = std::exchange(m_handle, nullptr);
    // Cleared before the close, so the global does not point at a handle that libusb has freed. If
    // another session has become the holder since, its handle is left in place.
    if (g_pUsbDev == handle)
        HoldSplicer(nullptr);
    return std::exchange(m_claimed, false) ? CloseDevice(handle) : CloseUnclaimed(handle);
}
