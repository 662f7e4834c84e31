// SPDX-License-Identifier: Apache-2.0
#pragma once
// Plugs and unplugs of USB devices, and drivers bound to or let go of their interfaces (a program
// claiming one), as udev tells them: a program that shows the splicers scans the buses only then.

#include "files/Descriptor.h"

#include <atomic>
#include <memory>
#include <thread>

struct udev;
struct udev_monitor;

// What the events taken told: a device plugged or unplugged, or a driver bound to or let go of an
// interface (a program claiming it or letting it go); flags.
enum Heard : unsigned { kHeardNothing = 0, kHeardPlug = 1, kHeardDriver = 2 };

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
    // Takes every event that waits, without blocking.
    unsigned TakeEvents();

private:
    struct Udev;
    PlugMonitor(const Udev& udev, struct udev* context, udev_monitor* monitor);
    const Udev& m_udev;
    struct udev* m_context;
    udev_monitor* m_monitor;
};

// A monitor read on a thread of its own, as soon as its events come, for a program whose own
// thread may be busy for a while (the station with its children): events left to pile up in a
// monitor are lost, and an emulator's sender gives up on a full one. The program's thread learns
// of them from a descriptor; the stop signals stay with it.
class PlugListener {
public:
    explicit PlugListener(std::unique_ptr<PlugMonitor> monitor);
    ~PlugListener();
    PlugListener(const PlugListener&) = delete;
    PlugListener& operator=(const PlugListener&) = delete;

    // Readable once a plug or an unplug came.
    int Fd() const { return m_heard.get(); }
    // What came since the last call; makes Fd() quiet again.
    unsigned TakeEvents();

private:
    std::unique_ptr<PlugMonitor> m_monitor;
    Descriptor m_heard;  // an eventfd, readable while something was heard
    std::atomic<unsigned> m_flags = kHeardNothing;  // what was heard, as Heard flags
    Descriptor m_stop;
    std::thread m_thread;
};
