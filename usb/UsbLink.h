#pragma once
// The only code that talks to the splicer over USB (libusb 0.1).

#include <cstdint>

struct usb_dev_handle;

inline constexpr uint16_t kSplicerVendorId = 0x4711;
inline constexpr uint16_t kSplicerProductId = 0x2221;
inline constexpr int kSplicerConfiguration = 1;
inline constexpr int kSplicerInterface = 0;
inline constexpr int kBulkOutEndpoint = 0x02;
inline constexpr int kBulkInEndpoint = 0x82;
inline constexpr int kTransferAttempts = 50;

// The device opened by the command now running; every command opens it anew.
extern usb_dev_handle* g_pUsbDev;

// Opening steps 1-4: initialise libusb, refresh the bus list, open the first splicer.
// Returns the handle (also stored in g_pUsbDev) or null.
usb_dev_handle* OpenSplicer();

// The first device in bus order with the splicer's IDs, opened; null when there is none
// or its open fails (a second splicer is never tried).
usb_dev_handle* OpenDevice();

// Up to 50 attempts with no pause; any result >= 0 counts as done. Returns the last result.
int BulkWriteRetry(usb_dev_handle* dev, int ep, const uint8_t* bytes, int size, int timeout);
int BulkReadRetry(usb_dev_handle* dev, int ep, uint8_t* bytes, int size, int timeout);

int ConfigureSplicer();  // usb_set_configuration(g_pUsbDev, 1)
int ClaimSplicer();  // usb_claim_interface(g_pUsbDev, 0)
// Release interface 0 and close g_pUsbDev; returns the result of usb_close.
int CloseDevice();
