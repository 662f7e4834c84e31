// SPDX-License-Identifier: Apache-2.0
#pragma once
// The simulated splicer: what a real one does on the wire, without USB.
// Plain C++ so that every attachment (libusb replacement, kernel-level emulator) shares it.

#include "formats/FrameFormat.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

// The transfer that follows `afterSuccesses` successful ones in this open session
// fails its first `attempts` attempts.
struct TransferFailure {
    uint32_t afterSuccesses = 0;
    uint32_t attempts = 0;
    int result = 0;  // a negative errno; 0 takes the model's failureResult
    bool neverCompletes = false;  // the attempts hang until the host gives up (its time-out)
    // Hanging attempts answer -ETIMEDOUT after this long instead, so that a test of a hang takes
    // seconds; the host's time-out is still the one it asked for.
    std::optional<std::chrono::milliseconds> hangFor{};
    // The attempts move only this many bytes (a short transfer) and report that count.
    std::optional<int> shortBy{};
};

struct DeviceEntry {
    uint16_t vendor = 0x4711;
    uint16_t product = 0x2221;
    bool openable = true;
    // This device's own failures, on top of the model's, which every device has.
    int configurationResult = 0;  // a negative errno that setting the configuration returns
    int claimResult = 0;  // a negative errno that claiming interface 0 returns (-EBUSY: another program holds it)
    std::vector<TransferFailure> writeFailures{};
    std::vector<TransferFailure> readFailures{};
    // What the kernel reads at enumeration: the serial string, none when the device has no
    // serial string, and the USB port path ("1-1.4") that names its sysfs folder, so that Tarvel
    // can tell a replugged splicer by where it sits; by default made from its bus and device number.
    std::optional<std::string> serial{};
    std::optional<std::string> port{};
    // The device is pulled out this long after the command starts and plugged back at once: a
    // new device number, the same serial and port.
    std::optional<std::chrono::milliseconds> replugAfter{};
    // The device is plugged in plugAfter after the command starts, and absent before; it is pulled
    // out for good unplugAfter after the command starts. A later plug gets a device number after
    // those its bus has given (see NumbersAsPlugged).
    std::optional<std::chrono::milliseconds> plugAfter{};
    std::optional<std::chrono::milliseconds> unplugAfter{};
};

// Outer index: bus in list order; inner: devices on that bus in list order.
using BusLayout = std::vector<std::vector<DeviceEntry>>;

// The device numbers the kernel gives a device of a layout: at its plug, and at its plug back
// after a replug. On each bus they count from 002 in the order of the plugs, those at the start
// first, then the later ones (plugAfter, replugAfter) in time order; a tie goes in list order.
struct DeviceNumbers {
    int plugged = 0;
    std::optional<int> replugged{};
};
// By device, counted across the buses in list order as SplicerModel::Device counts them.
std::vector<DeviceNumbers> NumbersAsPlugged(const BusLayout& busses);

// One attempt at a transfer as the splicer sees it.
struct AttemptResult {
    int result = 0;  // bytes moved, or a negative errno
    bool completes = true;  // false: no answer comes in time; `result` is then -ETIMEDOUT
    // With completes false: the answer -ETIMEDOUT comes after this long, before the host's time-out.
    std::optional<std::chrono::milliseconds> answerAfter{};
};

// One open of a device, as the kernel keeps one per open file of its node: a libusb handle of
// the simulated splicer, an open of the emulated splicer's node. Never 0.
using ClientId = uint64_t;

std::vector<uint8_t> TestPatternFrame();

class SplicerModel {
public:
    BusLayout busses{{DeviceEntry{}}};
    std::vector<TransferFailure> writeFailures;
    std::vector<TransferFailure> readFailures;
    bool failConfiguration = false;
    bool failClaim = false;
    bool failClose = false;
    int failureResult;  // a negative errno; -EIO unless a permission fault is simulated
    std::chrono::microseconds latency{0};
    std::vector<uint8_t> frame = TestPatternFrame();

    // Every byte the splicer accepted on its OUT endpoint, across sessions, while keepReceived.
    std::vector<uint8_t> received;
    bool keepReceived = true;

    // Devices show in a bus scan only this long after the process's first scan.
    std::chrono::milliseconds appearAfter{0};
    // Every device is unplugged this long after the first scan (for the emulated splicer: after
    // the command starts), or each once it has completed this many transfers, both directions
    // and all its clients counted.
    std::optional<std::chrono::milliseconds> vanishAfter;
    std::optional<uint32_t> vanishAfterTransfers;

    // How a latency is waited for; tests see through it that the time is slept, not spun.
    std::function<void(std::chrono::steady_clock::time_point)> sleepUntil;

    SplicerModel();

    // A device is named by its place in `busses`, counted across the buses in list order from 0.
    size_t DeviceCount() const;
    const DeviceEntry* Device(size_t device) const;  // null past the layout's end
    size_t FirstOfBus(size_t bus) const;  // the place of the first device of bus `bus` (from 1)

    // The kernel's bookkeeping, per client: interface 0 belongs to at most one client at a time,
    // from its claim (or its first transfer, which claims it as usbfs does) until it releases it
    // or closes. A transfer on an interface that another client holds, or that another program
    // holds (a device whose claim answers -EBUSY), fails -EBUSY; after a claim refused with
    // -EACCES or -EPERM (the node's rights), every transfer of that client fails the same way.
    // Other claim failures are faults of that one call and leave the transfers alone. A client
    // the model does not know (closed, or opened before a reset) is answered -ENODEV.
    ClientId Open(size_t device);  // a new client: its transfer counting starts from the first transfer
    int Close(ClientId client);  // frees the client's claim
    int SetConfiguration(ClientId client) const;
    int ClaimInterface(ClientId client);
    int ReleaseInterface(ClientId client);
    AttemptResult WriteAttempt(ClientId client, std::span<const uint8_t> bytes);
    AttemptResult ReadAttempt(ClientId client, std::span<uint8_t> bytes);
    // As libusb reports an attempt: one that never completes ends in its time-out.
    int Write(ClientId client, std::span<const uint8_t> bytes) { return WriteAttempt(client, bytes).result; }
    int Read(ClientId client, std::span<uint8_t> bytes) { return ReadAttempt(client, bytes).result; }

    // What a look that does not open the device sees of it, as the node's rights and sysfs tell:
    // whether this user may write its node (a claim would not be refused -EACCES or -EPERM), and
    // whether interface 0 is held, by a client or by another program (a claim answers -EBUSY).
    bool NodeWritable(size_t device) const;
    bool InterfaceHeld(size_t device) const;

    // An unplugged device answers every request of its clients -ENODEV and shows in no bus scan.
    void Unplug(size_t device);
    bool Gone(size_t device) const;

private:
    struct Counter {
        uint32_t successes = 0;
        uint32_t failedAttempts = 0;  // of the transfer now being attempted
    };
    struct Client {
        size_t device = 0;
        Counter writes;
        Counter reads;
        size_t frameOffset = 0;
        int denied = 0;  // the -EACCES or -EPERM a claim was refused with
    };
    struct DeviceState {
        ClientId holder = 0;  // the client that holds interface 0, or 0
        uint32_t transfers = 0;  // completed, by every client
        bool gone = false;
    };
    // The failure that takes this attempt, or null when the attempt succeeds.
    const TransferFailure* NextAttemptFailure(Counter& counter, const std::vector<TransferFailure>& failures,
        const std::vector<TransferFailure>* deviceFailures) const;
    AttemptResult Failed(const TransferFailure& failure) const;
    // What every attempt meets before it moves a byte: a refused client, the latency, an injected
    // failure; nullopt when the attempt goes ahead.
    std::optional<AttemptResult> BeforeAttempt(ClientId id, bool write);
    void Wait() const;
    int ConfiguredClaimResult(size_t device) const;
    // 0 when the client may transfer (claiming the interface if it does not hold it), else the error.
    int TransferRefusal(ClientId client);
    void Completed(size_t device);

    std::map<ClientId, Client> m_clients;
    Client* Find(ClientId id);  // null for a client closed, or of another model
    Client* Reachable(ClientId id);  // as Find, and null too once its splicer is unplugged
    std::vector<DeviceState> m_devices;  // by device
    DeviceState& StateOf(size_t device);
};

// The errno that a name such as "EPIPE" stands for; 0 for a name not in the model's list.
int ErrnoFromName(const std::string& name);

// The knobs' values as the environment gives them. Null leaves a knob as it is, and so does an
// empty value, except for `devices`, where it means no device at all.
struct Knobs {
    const char* devices = nullptr;
    const char* failures = nullptr;
    const char* frameFile = nullptr;
    const char* latencyUs = nullptr;
    const char* appearMs = nullptr;
    const char* vanishMs = nullptr;
    const char* vanishTransfers = nullptr;
};

// Parses the knobs into a model; throws std::invalid_argument naming a bad entry.
void ApplyEnvironment(SplicerModel& model, const Knobs& knobs);

// Adds one of a device's own items, written as after '@' in a device entry on bus `bus` (from 1):
// a failure (claim=ERRNO, config=ERRNO, write=K:N[:ERRNO|hang|hang=MS|short=BYTES] or the same
// for read), serial=TEXT, port=BUS-PORT[.PORT...] on that bus, replug=MS, plug=MS or unplug=MS
// (a device's plug, replug and unplug must come in that order). Throws std::invalid_argument.
void AddDeviceItem(DeviceEntry& device, int bus, const std::string& item);

// The USB port path a device has when its entry names none: the first port of its bus's root hub
// for the device listed first on its bus (`device` 2), the second port for the next, and so on,
// whatever number its plug got.
std::string DefaultPort(int bus, int device);

}  // namespace sim
