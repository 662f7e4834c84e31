// SPDX-License-Identifier: Apache-2.0
#include "usb/UsbLink.h"

#include <usb.h>

usb_dev_handle* g_pUsbDev = nullptr;

void ScanBuses()
{
    usb_init();
    usb_find_busses();
    usb_find_devices();
}

bool IsSplicer(const struct usb_device& device)
{
    return device.descriptor.idVendor == kSplicerVendorId && device.descriptor.idProduct == kSplicerProductId;
}

usb_dev_handle* OpenDevice()
{
    for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device* device = bus->devices; device; device = device->next) {
            if (IsSplicer(*device))
                return usb_open(device);
        }
    }
    return nullptr;
}

usb_dev_handle* OpenSplicer()
{
    ScanBuses();
    g_pUsbDev = OpenDevice();
    return g_pUsbDev;
}

namespace {

template <typename Transfer> std::optional<int> Retry(Transfer transfer, int timeout, const CancelCheck& cancelled)
{
    int ret = 0;
    for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
        if (cancelled && cancelled(timeout))
            return std::nullopt;
        ret = transfer();
        if (ret >= 0)
            break;
    }
    return ret;
}

}  // namespace

std::optional<int> BulkWriteRetry(
    usb_dev_handle* dev, int ep, const uint8_t* bytes, int size, int timeout, const CancelCheck& cancelled)
{
    return Retry([&] { return usb_bulk_write(dev, ep, reinterpret_cast<const char*>(bytes), size, timeout); }, timeout,
        cancelled);
}

std::optional<int> BulkReadRetry(
    usb_dev_handle* dev, int ep, uint8_t* bytes, int size, int timeout, const CancelCheck& cancelled)
{
    return Retry(
        [&] { return usb_bulk_read(dev, ep, reinterpret_cast<char*>(bytes), size, timeout); }, timeout, cancelled);
}

int ConfigureSplicer(usb_dev_handle* dev) { return usb_set_configuration(dev, kSplicerConfiguration); }

int ClaimSplicer(usb_dev_handle* dev) { return usb_claim_interface(dev, kSplicerInterface); }

int CloseDevice(usb_dev_handle* dev)
{
    usb_release_interface(dev, kSplicerInterface);
    return usb_close(dev);
}
