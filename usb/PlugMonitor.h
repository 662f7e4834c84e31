// SPDX-License-Identifier: Apache-2.0
#pragma once
// Plugs and unplugs of USB devices, and drivers bound to or let go of their interfaces (a program
// claiming one), as udev tells them: a program that shows the splicers scans the buses only then.

#include <memory>

struct udev;
struct udev_monitor;

class PlugMonitor {
public:
    // A monitor of the usb subsystem, or null where none can be made or where it would hear
    // nothing.
    static std::unique_ptr<PlugMonitor> Open();
    ~PlugMonitor();
    PlugMonitor(const PlugMonitor&) = delete;
    PlugMonitor& operator=(const PlugMonitor&) = delete;

    // Readable while an event waits.
    int Fd() const;
    // Takes every event that waits, without blocking; true when there was one.
    bool TakeEvents();

private:
    struct Udev;
    PlugMonitor(const Udev& udev, struct udev* context, udev_monitor* monitor);
    const Udev& m_udev;
    struct udev* m_context;
    udev_monitor* m_monitor;
};
