// SPDX-License-Identifier: Apache-2.0
#include "usb/PlugMonitor.h"

#include <libudev.h>

#include "usb/LoadedFunction.h"
#include "usb/StopSignals.h"

#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

// libudev is loaded when a monitor is first made (see LoadedFunction.h).
struct PlugMonitor::Udev {
    decltype(&udev_new) newContext = nullptr;
    decltype(&udev_unref) unrefContext = nullptr;
    decltype(&udev_monitor_new_from_netlink) newMonitor = nullptr;
    decltype(&udev_monitor_filter_add_match_subsystem_devtype) matchSubsystem = nullptr;
    decltype(&udev_monitor_enable_receiving) enableReceiving = nullptr;
    decltype(&udev_monitor_get_fd) monitorFd = nullptr;
    decltype(&udev_monitor_receive_device) receiveDevice = nullptr;
    decltype(&udev_monitor_unref) unrefMonitor = nullptr;
    decltype(&udev_device_unref) unrefDevice = nullptr;
    decltype(&udev_device_get_action) action = nullptr;

    // Null where the library or one of its functions is missing. Loaded once and kept: the
    // monitors made from it live as long as the program may.
    static const Udev* Load()
    {
        static const Udev* const loaded = LoadFunctions<Udev>("libudev.so.1", [](void* library, Udev& udev) {
            return FindFunction(library, udev.newContext, "udev_new")
                && FindFunction(library, udev.unrefContext, "udev_unref")
                && FindFunction(library, udev.newMonitor, "udev_monitor_new_from_netlink")
                && FindFunction(library, udev.matchSubsystem, "udev_monitor_filter_add_match_subsystem_devtype")
                && FindFunction(library, udev.enableReceiving, "udev_monitor_enable_receiving")
                && FindFunction(library, udev.monitorFd, "udev_monitor_get_fd")
                && FindFunction(library, udev.receiveDevice, "udev_monitor_receive_device")
                && FindFunction(library, udev.unrefMonitor, "udev_monitor_unref")
                && FindFunction(library, udev.unrefDevice, "udev_device_unref")
                && FindFunction(library, udev.action, "udev_device_get_action");
        });
        return loaded;
    }
};

std::unique_ptr<PlugMonitor> PlugMonitor::Open()
{
    const Udev* udev = Udev::Load();
    if (!udev)
        return nullptr;
    struct udev* context = udev->newContext();
    if (!context)
        return nullptr;
    udev_monitor* monitor = udev->newMonitor(context, "udev");
    if (!monitor || udev->matchSubsystem(monitor, "usb", nullptr) < 0 || udev->enableReceiving(monitor) < 0) {
        if (monitor)
            udev->unrefMonitor(monitor);
        udev->unrefContext(context);
        return nullptr;
    }
    std::unique_ptr<PlugMonitor> plugs(new PlugMonitor(*udev, context, monitor));
    // The kernel's netlink socket carries udev's messages only where udevd runs (its control
    // socket is there); elsewhere (a container, say) libudev still makes the monitor, which would
    // hear nothing, and the buses must be scanned as before. A socket of another kind is one that
    // something other than the kernel feeds, as a test bed's.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(plugs->Fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return nullptr;
    if (address.ss_family == AF_NETLINK
        && (reinterpret_cast<const sockaddr_nl&>(address).nl_groups == 0 || ::access("/run/udev/control", F_OK) != 0))
        return nullptr;
    return plugs;
}

PlugMonitor::PlugMonitor(const Udev& udev, struct udev* context, udev_monitor* monitor)
    : m_udev(udev)
    , m_context(context)
    , m_monitor(monitor)
{
}

PlugMonitor::~PlugMonitor()
{
    m_udev.unrefMonitor(m_monitor);
    m_udev.unrefContext(m_context);
}

int PlugMonitor::Fd() const { return m_udev.monitorFd(m_monitor); }

unsigned PlugMonitor::TakeEvents()
{
    // libudev's socket does not block: an empty one answers null at once.
    unsigned heard = kHeardNothing;
    while (udev_device* device = m_udev.receiveDevice(m_monitor)) {
        const char* action = m_udev.action(device);
        const bool driver = action && (std::strcmp(action, "bind") == 0 || std::strcmp(action, "unbind") == 0);
        heard |= driver ? kHeardDriver : kHeardPlug;
        m_udev.unrefDevice(device);
    }
    return heard;
}

PlugListener::PlugListener(std::unique_ptr<PlugMonitor> monitor)
    : m_monitor(std::move(monitor))
    , m_heard(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_stop(::eventfd(0, EFD_CLOEXEC))
{
    // Started with the stop signals held, which it keeps: they wake the program's own thread.
    const StopSignalsHeld held;
    m_thread = std::thread([this] {
        pollfd fds[] = {{m_monitor->Fd(), POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
        while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
            if (fds[1].revents)
                return;
            if (fds[0].revents & POLLIN)
                if (const unsigned heard = m_monitor->TakeEvents(); heard != kHeardNothing) {
                    m_flags.fetch_or(heard);
                    const uint64_t one = 1;
                    (void)!::write(m_heard.get(), &one, sizeof one);
                }
        }
    });
}

PlugListener::~PlugListener()
{
    const uint64_t one = 1;
    (void)!::write(m_stop.get(), &one, sizeof one);
    m_thread.join();
}

unsigned PlugListener::TakeEvents()
{
    uint64_t count = 0;
    (void)!::read(m_heard.get(), &count, sizeof count);
    return m_flags.exchange(kHeardNothing);
}
