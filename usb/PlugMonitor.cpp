// SPDX-License-Identifier: Apache-2.0
#include "usb/PlugMonitor.h"

#include <libudev.h>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

std::unique_ptr<PlugMonitor> PlugMonitor::Open()
{
    struct udev* context = udev_new();
    if (!context)
        return nullptr;
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", nullptr) < 0
        || udev_monitor_enable_receiving(monitor) < 0) {
        udev_monitor_unref(monitor);
        udev_unref(context);
        return nullptr;
    }
    std::unique_ptr<PlugMonitor> plugs(new PlugMonitor(context, monitor));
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

PlugMonitor::PlugMonitor(struct udev* context, udev_monitor* monitor)
    : m_context(context)
    , m_monitor(monitor)
{
}

PlugMonitor::~PlugMonitor()
{
    udev_monitor_unref(m_monitor);
    udev_unref(m_context);
}

int PlugMonitor::Fd() const { return udev_monitor_get_fd(m_monitor); }

bool PlugMonitor::TakeEvents()
{
    // libudev's socket does not block: an empty one answers null at once.
    bool any = false;
    while (udev_device* device = udev_monitor_receive_device(m_monitor)) {
        udev_device_unref(device);
        any = true;
    }
    return any;
}
