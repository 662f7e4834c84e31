// SPDX-License-Identifier: Apache-2.0
#pragma once
// A splicer at the kernel's USB interface: the device node /dev/bus/usb/BBB/DDD and its sysfs
// device in a umockdev testbed, with the usbfs requests on the node answered by a SplicerModel.
// The program under test runs with the real libusb and umockdev's preload library.

#include "sim/SplicerModel.h"

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace sim {

// The descriptors the kernel shows in the node and in sysfs: one configuration (value 1) with
// interface 0 and its two bulk endpoints, 0x02 OUT and 0x82 IN, 64 bytes each; a serial string
// when the device has one.
std::vector<uint8_t> DeviceDescriptor(uint16_t vendor, uint16_t product, bool hasSerial);
std::vector<uint8_t> ConfigurationDescriptor();

// Where the emulated splicers report; shared by all of them, written from umockdev's worker thread.
struct EmulatorJournal {
    FILE* received = nullptr;  // a line per transfer accepted on 0x02: "BBB/DDD LENGTH HEX"
    FILE* requests = nullptr;  // a line per usbfs request answered (empty polls left out)
};

class UsbfsSplicer {
public:
    // `model` gives the behaviour and, in its bus layout, the device's identity: entry
    // `place - 2` of bus `bus - 1`. `number` is the device number this plug of it got (see
    // NumbersAsPlugged): a replug keeps the serial and port and changes the node and the address.
    // Numbers as the kernel gives them: buses from 1, devices from 2 (a real bus has its root
    // hub at 1).
    UsbfsSplicer(SplicerModel model, int bus, int place, int number, EmulatorJournal journal);
    ~UsbfsSplicer();
    UsbfsSplicer(const UsbfsSplicer&) = delete;
    UsbfsSplicer& operator=(const UsbfsSplicer&) = delete;

    // Adds the sysfs device and its node to the testbed and takes over the node's requests.
    // Returns an empty string, or what went wrong.
    std::string Attach(UMockdevTestbed* testbed);

    // Pulls the splicer out: its node and sysfs device leave the testbed, so a bus scan no longer
    // lists it, and every request of a client that still has it open fails -ENODEV. It goes so
    // by itself after the model's vanishAfterTransfers.
    void Unplug();

private:
    // A submitted URB: the client's struct, its buffer resolved into it.
    struct Urb {
        UMockdevIoctlData* data = nullptr;  // a reference held until the URB is reaped
        int status = 0;
        int actualLength = 0;
    };
    struct Client {
        ClientId id = 0;  // the model's
        std::deque<Urb> completed;  // in completion order, for REAPURB(NDELAY)
        std::vector<Urb> hanging;  // never complete; only DISCARDURB moves them on
        size_t readOffset = 0;  // into the descriptors that read() returns
    };

    void Connected(UMockdevIoctlClient* client);
    Client& StateOf(UMockdevIoctlClient* client);
    void HandleRead(UMockdevIoctlClient* client);
    // umockdev 0.17 emits no client-vanished, but marks a client whose node was closed (by the
    // program, or by the end of its process) as no longer connected. Such a client is let go,
    // its claim with it, as the kernel does at close, when the splicer next hears from another
    // client; every client goes with the splicer.
    void ForgetClosedClients(UMockdevIoctlClient* current);
    void Vanished(UMockdevIoctlClient* client);
    void DropClient(UMockdevIoctlClient* client);  // with m_mutex held
    void RemoveNode();  // with m_mutex held

    void HandleIoctl(UMockdevIoctlClient* client);
    void SubmitUrb(UMockdevIoctlClient* client, Client& state);
    void ReapUrb(UMockdevIoctlClient* client, Client& state, const char* request);
    void DiscardUrb(UMockdevIoctlClient* client, Client& state);
    void Control(UMockdevIoctlClient* client);
    void Log(const std::string& line) const;
    // The sysfs a kernel keeps beside the node, for a look that does not open it: the device's
    // /sys/dev/char/189:MINOR link, its interface 0 folder, and the node's rights.
    void AddKernelLinks();
    // The interface's driver link names usbfs while a client or another program holds it. A
    // client that closes without releasing is let go only at the next request (see
    // ForgetClosedClients), and its link with it.
    void SyncDriverLink();  // with m_mutex held
    std::string InTestbed(const std::string& path) const { return m_root + path; }
    std::string InterfaceFolder() const;
    std::string DeviceLink() const;  // /sys/dev/char/189:MINOR

    // umockdev's worker thread answers the requests; the main thread may unplug the splicer.
    // Recursive: letting a client object go may make umockdev report it vanished.
    std::recursive_mutex m_mutex;
    SplicerModel m_model;
    int m_bus;
    int m_device;  // the node's device number
    std::string m_name;  // "BBB/DDD", as in /dev/bus/usb/BBB/DDD
    std::string m_sysfsPath;
    size_t m_index;  // in the model's layout
    DeviceEntry m_entry;
    std::vector<uint8_t> m_descriptors;  // device, then configuration: what read() on the node gives
    EmulatorJournal m_journal;
    UMockdevIoctlBase* m_handler = nullptr;
    UMockdevTestbed* m_testbed = nullptr;
    bool m_removed = false;
    std::string m_root;  // the testbed's root folder, in which /sys and /dev are
    bool m_driverLinked = false;
    std::map<UMockdevIoctlClient*, Client> m_clients;
};

}  // namespace sim
