// SPDX-License-Identifier: Apache-2.0
#include "usb/UsbLink.h"

#include "usb/StopSignals.h"

#include <usb.h>

#include <algorithm>
#include <utility>

usb_dev_handle* g_pUsbDev = nullptr;

void ScanBuses()
{
    usb_init();
    usb_find_busses();
    usb_find_devices();
}

namespace {

void HoldSplicer(usb_dev_handle* handle)
{
    g_pUsbDev = handle;
    NoteSplicerOpen(handle != nullptr);
}

bool IsSplicer(const struct usb_device& device)
{
    return device.descriptor.idVendor == kSplicerVendorId && device.descriptor.idProduct == kSplicerProductId;
}

// Opening step 4: the first of the scanned splicers, or the one at `address`, opened.
std::optional<DeviceSession> OpenDevice(const std::vector<FoundSplicer>& found, std::optional<DeviceAddress> address)
{
    const auto chosen = address ? std::find_if(found.begin(), found.end(),
                            [&](const FoundSplicer& splicer) { return splicer.address == *address; })
                                : found.begin();
    if (chosen == found.end())
        return std::nullopt;
    usb_dev_handle* handle = usb_open(chosen->device);
    if (!handle)
        return std::nullopt;
    return DeviceSession(handle, chosen->address);
}

template <typename Transfer>
std::optional<int> Retry(Transfer transfer, int size, int timeout, const CancelCheck& cancelled, uint64_t* retries)
{
    int ret = 0;
    for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
        // Marked before the check, so that a signal between the check and the attempt is answered too.
        const AttemptUnderWay underWay(timeout);
        if (cancelled && cancelled(timeout))
            return std::nullopt;
        ret = transfer();
        if (ret >= 0) {
            if (retries && ret == size)
                *retries += unsigned(attempt);  // inlined into the stream, free on a first attempt
            break;
        }
    }
    return ret;
}

}  // namespace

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
    return OpenDevice(ScanForSplicers(), address);
}

std::optional<int> BulkWriteRetry(usb_dev_handle* dev, int ep, const uint8_t* bytes, int size, int timeout,
    const CancelCheck& cancelled, uint64_t* retries)
{
    return Retry([&] { return usb_bulk_write(dev, ep, reinterpret_cast<const char*>(bytes), size, timeout); }, size,
        timeout, cancelled, retries);
}

std::optional<int> BulkReadRetry(
    usb_dev_handle* dev, int ep, uint8_t* bytes, int size, int timeout, const CancelCheck& cancelled, uint64_t* retries)
{
    return Retry([&] { return usb_bulk_read(dev, ep, reinterpret_cast<char*>(bytes), size, timeout); }, size, timeout,
        cancelled, retries);
}

int ConfigureSplicer(usb_dev_handle* dev) { return usb_set_configuration(dev, kSplicerConfiguration); }

int ClaimSplicer(usb_dev_handle* dev) { return usb_claim_interface(dev, kSplicerInterface); }

int CloseDevice(usb_dev_handle* dev)
{
    usb_release_interface(dev, kSplicerInterface);
    return usb_close(dev);
}

DeviceSession::DeviceSession(usb_dev_handle* handle, DeviceAddress address)
    : m_handle(handle)
    , m_address(address)
{
    HoldSplicer(handle);
}

DeviceSession::DeviceSession(DeviceSession&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr))
    , m_address(other.m_address)
    , m_claimed(std::exchange(other.m_claimed, false))
{
}

DeviceSession& DeviceSession::operator=(DeviceSession&& other) noexcept
{
    if (this != &other) {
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

int DeviceSession::Close()
{
    usb_dev_handle* handle = std::exchange(m_handle, nullptr);
    if (g_pUsbDev == handle)
        HoldSplicer(nullptr);
    return std::exchange(m_claimed, false) ? CloseDevice(handle) : usb_close(handle);
}
