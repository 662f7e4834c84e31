// SPDX-License-Identifier: Apache-2.0
#pragma once
// A job of the window with the splicer whose steps with the splicer run on the window's USB thread
// (libusb 0.1 keeps global state, so all of the window's calls go to that one thread), and what it
// still holds when the command ends is closed there.

#include "dialog/UsbThread.h"
#include "usb/SplicerIdentity.h"
#include "usb/SplicerJob.h"

#include <optional>

class UsbThreadJob {
public:
    // `job` holds the splicer's session already.
    UsbThreadJob(UsbThread& usb, SplicerJob job);
    UsbThreadJob(UsbThreadJob&& other) noexcept = default;
    UsbThreadJob& operator=(UsbThreadJob&&) = delete;
    ~UsbThreadJob();

    // Its record and endings; its transfers are handed to the USB thread by whoever runs them.
    SplicerJob& Job() { return m_job; }
    const SplicerIdentity& Splicer() const { return *m_splicer; }
    int Configure();
    int Claim();
    int Close();

private:
    UsbThread* m_usb;
    SplicerJob m_job;
    std::optional<SplicerIdentity> m_splicer;
};
