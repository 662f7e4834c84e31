// SPDX-License-Identifier: Apache-2.0
#include "sim/UsbfsSplicer.h"

#include "sim/Text.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace sim {
namespace {

constexpr uint8_t kOutEndpoint = 0x02;
constexpr uint8_t kInEndpoint = 0x82;
constexpr unsigned kConfigurationValue = 1;
constexpr unsigned kInterfaceNumber = 0;

struct DataUnref {
    void operator()(UMockdevIoctlData* data) const { g_object_unref(data); }
};
using DataRef = std::unique_ptr<UMockdevIoctlData, DataUnref>;

// The client's memory at the pointer stored at `offset` of `data`, copied in; written back on completion.
DataRef Resolve(UMockdevIoctlData* data, size_t offset, size_t length)
{
    GError* error = nullptr;
    UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (error)
        g_error_free(error);
    return DataRef(resolved);
}

template <typename T> T* As(const DataRef& data) { return reinterpret_cast<T*>(data->data); }

void Complete(UMockdevIoctlClient* client, long result, int error = 0)
{
    umockdev_ioctl_client_complete(client, result, error);
}

// A request's result as the log shows it: the count, or -1 and the errno's name.
std::string Outcome(long result, int error)
{
    return result < 0 ? "-1 " + std::string(strerrorname_np(error)) : std::to_string(result);
}

// A umockdev ioctl handler that hands every request to its UsbfsSplicer.
struct SplicerIoctl {
    UMockdevIoctlBase parent;
    UsbfsSplicer* owner;
};
struct SplicerIoctlClass {
    UMockdevIoctlBaseClass parent;
};
UMockdevIoctlBaseClass* g_parentClass = nullptr;

// The place in the model's layout of device `place` (from 2) of bus `bus` (from 1).
size_t DeviceIndex(const SplicerModel& model, int bus, int place)
{
    if (place < 2 || size_t(place - 2) >= model.busses.at(size_t(bus - 1)).size())
        throw std::out_of_range("no such device in the layout");
    return model.FirstOfBus(size_t(bus)) + size_t(place - 2);
}

UsbfsSplicer* Owner(UMockdevIoctlBase* handler) { return reinterpret_cast<SplicerIoctl*>(handler)->owner; }

// The testbed is changed from the main thread (a late plug, a timed unplug) and from umockdev's
// worker thread (an unplug after some transfers).
std::mutex g_testbedMutex;

}  // namespace

// A descriptor's fields, a group per line.
// clang-format off
std::vector<uint8_t> DeviceDescriptor(uint16_t vendor, uint16_t product, bool hasSerial)
{
    return {18,   1,    0x00, 0x02,  // USB 2.0
            0xFF, 0x00, 0x00, 64,    // vendor-specific class, 64-byte control endpoint
            uint8_t(vendor), uint8_t(vendor >> 8), uint8_t(product), uint8_t(product >> 8),
            0x00, 0x01,              // device release 1.00
            0,    0,    uint8_t(hasSerial ? 3 : 0), 1};  // no manufacturer or product string, one configuration
}

std::vector<uint8_t> ConfigurationDescriptor()
{
    return {9, 2, 32, 0, 1, kConfigurationValue, 0, 0x80, 50,  // 32 bytes in all, bus powered, 100 mA
            9, 4, kInterfaceNumber, 0, 2, 0xFF, 0, 0, 0,      // two endpoints, vendor-specific
            7, 5, kOutEndpoint, 2, 64, 0, 0,                   // bulk, 64-byte packets
            7, 5, kInEndpoint, 2, 64, 0, 0};
}
// clang-format on

UsbfsSplicer::UsbfsSplicer(SplicerModel model, int bus, int place, int number, EmulatorJournal journal)
    : m_model(std::move(model))
    , m_bus(bus)
    , m_device(number)
    , m_name(Format("%03d/%03d", bus, m_device))
    , m_index(DeviceIndex(m_model, bus, place))
    , m_entry(*m_model.Device(m_index))
    , m_descriptors(DeviceDescriptor(m_entry.vendor, m_entry.product, m_entry.serial.has_value()))
    , m_journal(journal)
{
    // The kernel names the device's folder after its port, which a replug keeps.
    m_sysfsPath = Format("/sys/devices/usb%d/", bus) + m_entry.port.value_or(DefaultPort(bus, place));
    const std::vector<uint8_t> configuration = ConfigurationDescriptor();
    m_descriptors.insert(m_descriptors.end(), configuration.begin(), configuration.end());
}

UsbfsSplicer::~UsbfsSplicer()
{
    // The testbed may be gone already: the clients let go now change nothing in it.
    m_root.clear();
    m_testbed = nullptr;
    while (!m_clients.empty())
        DropClient(m_clients.begin()->first);
    if (m_handler)
        g_object_unref(m_handler);
}

std::string UsbfsSplicer::Attach(UMockdevTestbed* testbed)
{
    static const GType handlerType = g_type_register_static_simple(
        UMOCKDEV_TYPE_IOCTL_BASE, "TarvelUsbfsSplicer", sizeof(SplicerIoctlClass),
        [](void* klass, void*) {
            g_parentClass = static_cast<UMockdevIoctlBaseClass*>(g_type_class_peek_parent(klass));
            auto* base = static_cast<UMockdevIoctlBaseClass*>(klass);
            // Every request is answered (completed) by the splicer, so each one counts as handled.
            base->handle_ioctl = [](UMockdevIoctlBase* self, UMockdevIoctlClient* client) -> gboolean {
                Owner(self)->HandleIoctl(client);
                return TRUE;
            };
            base->handle_read = [](UMockdevIoctlBase* self, UMockdevIoctlClient* client) -> gboolean {
                Owner(self)->HandleRead(client);
                return TRUE;
            };
            base->client_connected = [](UMockdevIoctlBase* self, UMockdevIoctlClient* client) {
                if (g_parentClass->client_connected)
                    g_parentClass->client_connected(self, client);
                Owner(self)->Connected(client);
            };
            base->client_vanished = [](UMockdevIoctlBase* self, UMockdevIoctlClient* client) {
                Owner(self)->Vanished(client);
                if (g_parentClass->client_vanished)
                    g_parentClass->client_vanished(self, client);
            };
        },
        sizeof(SplicerIoctl), nullptr, GTypeFlags(0));

    // In umockdev's record format: the sysfs device, its node, properties (E), attributes (A, H binary).
    const std::string devName = "/dev/bus/usb/" + m_name;
    std::string record = "P: " + m_sysfsPath.substr(std::strlen("/sys")) + "\nN: bus/usb/" + m_name + "\n";
    record += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + devName + "\n";
    record += Format(
        "E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: PRODUCT=%x/%x/100\n", m_bus, m_device, m_entry.vendor, m_entry.product);
    record += Format("A: idVendor=%04x\nA: idProduct=%04x\nA: busnum=%d\nA: devnum=%d\n", m_entry.vendor,
        m_entry.product, m_bus, m_device);
    record += "A: bConfigurationValue=1\nA: bNumConfigurations=1\nA: bNumInterfaces= 1\nA: speed=480\n";
    // As the kernel shows the string it read: its bytes and a line feed, binary so that any byte passes.
    if (m_entry.serial)
        record += "H: serial=" + Hex(std::vector<uint8_t>(m_entry.serial->begin(), m_entry.serial->end())) + "0a\n";
    record += "H: descriptors=" + Hex(m_descriptors) + "\n";
    // The handler first: a node that appears while the program runs must answer its first
    // request, or libusb would list it with an empty descriptor.
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    m_root = root;
    g_free(root);
    {
        const std::lock_guard lock(g_testbedMutex);
        m_testbed = testbed;
        GError* error = nullptr;
        auto* handler = static_cast<SplicerIoctl*>(g_object_new(handlerType, nullptr));
        handler->owner = this;
        m_handler = &handler->parent;
        if (!umockdev_testbed_attach_ioctl(testbed, devName.c_str(), m_handler, &error)) {
            std::string message = "cannot emulate " + devName + ": " + (error ? error->message : "unknown error");
            g_clear_error(&error);
            return message;
        }
        // Interface 0 is a device of its own to udev, which tells when a driver (usbfs, for a program
        // that claims it) binds to it or lets it go.
        const std::string interfaceRecord = "P: " + InterfaceFolder().substr(std::strlen("/sys"))
            + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
            + Format("A: bInterfaceNumber=%02x\nA: bInterfaceClass=ff\n", kInterfaceNumber);
        for (const std::string& added : {record, interfaceRecord})
            if (!umockdev_testbed_add_from_string(testbed, added.c_str(), &error)) {
                std::string message = "cannot add " + devName + ": " + (error ? error->message : "unknown error");
                g_clear_error(&error);
                return message;
            }
    }
    // Outside the testbed's lock, which a request takes after the splicer's own.
    AddKernelLinks();
    return {};
}

std::string UsbfsSplicer::InterfaceFolder() const
{
    const std::string name = m_sysfsPath.substr(m_sysfsPath.rfind('/') + 1);
    return m_sysfsPath + "/" + name + Format(":%d.%d", kConfigurationValue, kInterfaceNumber);
}

std::string UsbfsSplicer::DeviceLink() const
{
    return Format("/sys/dev/char/189:%d", (m_bus - 1) * 128 + (m_device - 1));
}

void UsbfsSplicer::AddKernelLinks()
{
    const std::lock_guard lock(m_mutex);
    const std::string target = "../.." + m_sysfsPath.substr(std::strlen("/sys"));
    if (g_mkdir_with_parents(InTestbed("/sys/dev/char").c_str(), 0755) != 0
        || ::symlink(target.c_str(), InTestbed(DeviceLink()).c_str()) != 0)
        Log("cannot add the sysfs links of the device: " + std::string(std::strerror(errno)));
    // A node this user may only read, as without the udev rule.
    if (!m_model.NodeWritable(m_index) && ::chmod(InTestbed("/dev/bus/usb/" + m_name).c_str(), 0444) != 0)
        Log("cannot make the node read-only: " + std::string(std::strerror(errno)));
    SyncDriverLink();
}

void UsbfsSplicer::SyncDriverLink()
{
    const bool held = !m_removed && m_model.InterfaceHeld(m_index);
    if (held == m_driverLinked || m_root.empty() || !m_testbed)
        return;
    const std::string link = InTestbed(InterfaceFolder() + "/driver");
    const int result = held ? ::symlink("../../../../bus/usb/drivers/usbfs", link.c_str()) : ::unlink(link.c_str());
    if (result != 0 && errno != ENOENT)
        Log("cannot change the interface's driver link: " + std::string(std::strerror(errno)));
    m_driverLinked = held;
    if (!m_removed) {
        const std::lock_guard lock(g_testbedMutex);
        umockdev_testbed_uevent(m_testbed, InterfaceFolder().c_str(), held ? "bind" : "unbind");
    }
}

void UsbfsSplicer::Log(const std::string& line) const
{
    if (m_journal.requests)
        std::fprintf(m_journal.requests, "%s %s\n", m_name.c_str(), line.c_str());
}

void UsbfsSplicer::Unplug()
{
    const std::lock_guard lock(m_mutex);
    m_model.Unplug(m_index);
    RemoveNode();
}

void UsbfsSplicer::RemoveNode()
{
    if (m_removed || !m_testbed)
        return;
    m_removed = true;
    {
        // umockdev takes the sysfs device away but leaves the node, which libusb lists.
        const std::lock_guard lock(g_testbedMutex);
        umockdev_testbed_uevent(m_testbed, m_sysfsPath.c_str(), "remove");
        // The interface first: it leaves its own link on the bus, which a plug back would meet.
        umockdev_testbed_remove_device(m_testbed, InterfaceFolder().c_str());
        umockdev_testbed_remove_device(m_testbed, m_sysfsPath.c_str());
        gchar* root = umockdev_testbed_get_root_dir(m_testbed);
        const std::string node = std::string(root) + "/dev/bus/usb/" + m_name;
        g_free(root);
        if (::unlink(node.c_str()) != 0 && errno != ENOENT)
            Log("cannot remove " + node + ": " + std::strerror(errno));
        ::unlink(InTestbed(DeviceLink()).c_str());
    }
    SyncDriverLink();
    // The kernel ends what a pulled device left pending with -ESHUTDOWN.
    for (auto& [client, state] : m_clients) {
        for (const Urb& urb : state.hanging)
            state.completed.push_back({urb.data, -ESHUTDOWN, 0});
        state.hanging.clear();
    }
    Log("unplugged");
}

void UsbfsSplicer::Connected(UMockdevIoctlClient* client)
{
    const std::lock_guard lock(m_mutex);
    ForgetClosedClients(client);
    StateOf(client);
    Log("open");
}

UsbfsSplicer::Client& UsbfsSplicer::StateOf(UMockdevIoctlClient* client)
{
    const auto [found, added] = m_clients.try_emplace(client);
    if (added) {
        // Every open is a client of its own, as usb_open is for the libusb replacement.
        g_object_ref(client);
        found->second.id = m_model.Open(m_index);
    }
    return found->second;
}

void UsbfsSplicer::ForgetClosedClients(UMockdevIoctlClient* current)
{
    for (auto next = m_clients.begin(); next != m_clients.end();) {
        UMockdevIoctlClient* const client = (next++)->first;
        if (client != current && !umockdev_ioctl_client_get_connected(client))
            DropClient(client);
    }
}

void UsbfsSplicer::Vanished(UMockdevIoctlClient* client)
{
    const std::lock_guard lock(m_mutex);
    DropClient(client);
}

void UsbfsSplicer::DropClient(UMockdevIoctlClient* client)
{
    const auto found = m_clients.find(client);
    if (found == m_clients.end())
        return;
    for (Urb& urb : found->second.completed)
        g_object_unref(urb.data);
    for (Urb& urb : found->second.hanging)
        g_object_unref(urb.data);
    m_model.Close(found->second.id);
    m_clients.erase(found);
    g_object_unref(client);
    SyncDriverLink();
}

void UsbfsSplicer::HandleRead(UMockdevIoctlClient* client)
{
    // usbfs: reading the node gives the device descriptor, then each configuration's descriptors.
    const std::lock_guard lock(m_mutex);
    Client& state = StateOf(client);
    UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
    if (m_model.Gone(m_index)) {
        Log(Format("read %d -> ", buffer->data_len) + Outcome(-1, ENODEV));
        Complete(client, -1, ENODEV);
        return;
    }
    const size_t offset = std::min(state.readOffset, m_descriptors.size());
    const size_t count = std::min(m_descriptors.size() - offset, size_t(std::max(buffer->data_len, 0)));
    std::memcpy(buffer->data, m_descriptors.data() + offset, count);
    state.readOffset = offset + count;
    Log(Format("read %d -> %zu", buffer->data_len, count));
    Complete(client, long(count));
}

void UsbfsSplicer::HandleIoctl(UMockdevIoctlClient* client)
{
    const std::lock_guard lock(m_mutex);
    // Whatever the request did to the claim shows in sysfs before the next one is answered.
    struct LinkSynced {
        UsbfsSplicer& splicer;
        ~LinkSynced() { splicer.SyncDriverLink(); }
    } linkSynced{*this};
    // A client closed since the last request frees its claim before this one is answered.
    ForgetClosedClients(client);
    Client& state = StateOf(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    // The value of an int argument, where the request passes a pointer to one.
    const auto number = [&]() -> long {
        const DataRef value = Resolve(arg, 0, sizeof(unsigned));
        return value ? long(*As<unsigned>(value)) : -1;
    };
    switch (request) {
    case USBDEVFS_CONNECTINFO: {
        if (m_model.Gone(m_index)) {
            Log("CONNECTINFO -> " + Outcome(-1, ENODEV));
            Complete(client, -1, ENODEV);
            return;
        }
        const DataRef info = Resolve(arg, 0, sizeof(usbdevfs_connectinfo));
        As<usbdevfs_connectinfo>(info)->devnum = unsigned(m_device);
        As<usbdevfs_connectinfo>(info)->slow = 0;
        Log("CONNECTINFO -> 0");
        Complete(client, 0);
        return;
    }
    case USBDEVFS_SETCONFIGURATION: {
        const long value = number();
        const int result = value == long(kConfigurationValue) ? m_model.SetConfiguration(state.id) : -EINVAL;
        Log(Format("SETCONFIGURATION %ld -> ", value) + Outcome(result < 0 ? -1 : 0, -result));
        Complete(client, result < 0 ? -1 : 0, -result);
        return;
    }
    case USBDEVFS_CLAIMINTERFACE: {
        const long value = number();
        const int result = value == long(kInterfaceNumber) ? m_model.ClaimInterface(state.id) : -ENOENT;
        Log(Format("CLAIMINTERFACE %ld -> ", value) + Outcome(result < 0 ? -1 : 0, -result));
        Complete(client, result < 0 ? -1 : 0, -result);
        return;
    }
    case USBDEVFS_RELEASEINTERFACE: {
        const long value = number();
        const int error = value == long(kInterfaceNumber) ? -m_model.ReleaseInterface(state.id) : EINVAL;
        Log(Format("RELEASEINTERFACE %ld -> ", value) + Outcome(error ? -1 : 0, error));
        Complete(client, error ? -1 : 0, error);
        return;
    }
    case USBDEVFS_SUBMITURB:
        SubmitUrb(client, state);
        return;
    case USBDEVFS_REAPURBNDELAY:
        ReapUrb(client, state, "REAPURBNDELAY");
        return;
    case USBDEVFS_REAPURB:
        ReapUrb(client, state, "REAPURB");
        return;
    case USBDEVFS_DISCARDURB:
        DiscardUrb(client, state);
        return;
    case USBDEVFS_CONTROL:
        Control(client);
        return;
    default:
        Log(Format("ioctl 0x%lx -> ", request) + Outcome(-1, ENOTTY));
        Complete(client, -1, ENOTTY);
        return;
    }
}

void UsbfsSplicer::SubmitUrb(UMockdevIoctlClient* client, Client& state)
{
    DataRef urb = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_urb));
    if (!urb) {
        Complete(client, -1, EFAULT);
        return;
    }
    const usbdevfs_urb& fields = *As<usbdevfs_urb>(urb);
    const uint8_t endpoint = fields.endpoint;
    const int length = fields.buffer_length;
    const std::string what = Format("SUBMITURB 0x%02x %d -> ", endpoint, length);
    if (fields.type != USBDEVFS_URB_TYPE_BULK || length < 0) {
        Log(what + Outcome(-1, EINVAL));
        Complete(client, -1, EINVAL);
        return;
    }
    if (endpoint != kOutEndpoint && endpoint != kInEndpoint) {
        Log(what + Outcome(-1, ENOENT));
        Complete(client, -1, ENOENT);
        return;
    }
    DataRef buffer;
    if (length > 0 && !(buffer = Resolve(urb.get(), offsetof(usbdevfs_urb, buffer), size_t(length)))) {
        Complete(client, -1, EFAULT);
        return;
    }
    uint8_t* bytes = buffer ? buffer->data : nullptr;
    const AttemptResult attempt = endpoint == kOutEndpoint
        ? m_model.WriteAttempt(state.id, std::span<const uint8_t>(bytes, size_t(length)))
        : m_model.ReadAttempt(state.id, std::span<uint8_t>(bytes, size_t(length)));
    // Gone with this transfer: no scan after its end may find the node.
    if (m_model.Gone(m_index))
        RemoveNode();
    if (!attempt.completes) {
        // Accepted, and then nothing: the host waits for its time-out and discards the URB.
        Log(what + "0 (never completes)");
        state.hanging.push_back({urb.release(), 0, 0});
        Complete(client, 0);
        return;
    }
    if (attempt.result < 0) {
        // libusb 0.1 ignores a reaped URB's status, so a failure must come from the submit itself.
        Log(what + Outcome(-1, -attempt.result));
        Complete(client, -1, -attempt.result);
        return;
    }
    if (endpoint == kOutEndpoint && m_journal.received)
        std::fprintf(m_journal.received, "%s %d %s\n", m_name.c_str(), attempt.result,
            Hex({bytes, size_t(attempt.result)}).c_str());
    Log(what + "0");
    state.completed.push_back({urb.release(), 0, attempt.result});
    Complete(client, 0);
}

void UsbfsSplicer::ReapUrb(UMockdevIoctlClient* client, Client& state, const char* request)
{
    if (state.completed.empty()) {
        // A kernel would block REAPURB here; libusb reaps so only after a discard, which completes one.
        const int error = m_model.Gone(m_index) ? ENODEV : EAGAIN;
        if (std::strcmp(request, "REAPURB") == 0 || error != EAGAIN)
            Log(std::string(request) + " -> " + Outcome(-1, error));
        Complete(client, -1, error);
        return;
    }
    const Urb urb = state.completed.front();
    state.completed.pop_front();
    auto* fields = reinterpret_cast<usbdevfs_urb*>(urb.data->data);
    fields->status = urb.status;
    fields->actual_length = urb.actualLength;
    const DataRef context = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*));
    if (!context || !umockdev_ioctl_data_set_ptr(context.get(), 0, urb.data)) {
        g_object_unref(urb.data);
        Complete(client, -1, EFAULT);
        return;
    }
    Log(Format("%s -> 0 (0x%02x status %d actual %d)", request, fields->endpoint, urb.status, urb.actualLength));
    Complete(client, 0);
    g_object_unref(urb.data);
}

void UsbfsSplicer::DiscardUrb(UMockdevIoctlClient* client, Client& state)
{
    // The argument is the client's address of the URB it submitted.
    gulong address = 0;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::memcpy(&address, arg->data, std::min(sizeof address, size_t(std::max(arg->data_len, 0))));
    const auto found = std::find_if(
        state.hanging.begin(), state.hanging.end(), [&](const Urb& urb) { return urb.data->client_addr == address; });
    if (found == state.hanging.end()) {
        Log("DISCARDURB -> " + Outcome(-1, EINVAL));
        Complete(client, -1, EINVAL);
        return;
    }
    state.completed.push_back({found->data, -ENOENT, 0});  // the kernel's status for an unlinked URB
    state.hanging.erase(found);
    Log("DISCARDURB -> 0");
    Complete(client, 0);
}

void UsbfsSplicer::Control(UMockdevIoctlClient* client)
{
    const DataRef transfer = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_ctrltransfer));
    if (!transfer) {
        Complete(client, -1, EFAULT);
        return;
    }
    const usbdevfs_ctrltransfer fields = *As<usbdevfs_ctrltransfer>(transfer);
    const std::string what = Format("CONTROL %02x %02x %04x %04x %d -> ", fields.bRequestType, fields.bRequest,
        fields.wValue, fields.wIndex, fields.wLength);
    if (m_model.Gone(m_index)) {
        Log(what + Outcome(-1, ENODEV));
        Complete(client, -1, ENODEV);
        return;
    }
    std::vector<uint8_t> answer;
    constexpr uint8_t kGetDescriptor = 6;
    if (fields.bRequestType == 0x80 && fields.bRequest == kGetDescriptor) {
        if (fields.wValue >> 8 == 1)
            answer.assign(m_descriptors.begin(), m_descriptors.begin() + 18);
        else if (fields.wValue == 0x0200)
            answer = ConfigurationDescriptor();
    }
    if (answer.empty()) {
        // What a device does with a request it does not know: it stalls the control endpoint.
        Log(what + Outcome(-1, EPIPE));
        Complete(client, -1, EPIPE);
        return;
    }
    const size_t count = std::min(answer.size(), size_t(fields.wLength));
    if (count > 0) {
        const DataRef data = Resolve(transfer.get(), offsetof(usbdevfs_ctrltransfer, data), count);
        if (!data) {
            Complete(client, -1, EFAULT);
            return;
        }
        std::memcpy(data->data, answer.data(), count);
    }
    Log(what + std::to_string(count));
    Complete(client, long(count));
}

}  // namespace sim
