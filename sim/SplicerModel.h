// SPDX-License-Identifier: Apache-2.0
#pragma once
// The simulated splicer: what a real one does on the wire, without USB.
// Plain C++ so that every attachment (libusb replacement, kernel-level emulator) shares it.

#include <chrono>
#include <cstdint>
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
};

// Outer index: bus in list order; inner: devices on that bus in list order.
using BusLayout = std::vector<std::vector<DeviceEntry>>;

// One attempt at a transfer as the splicer sees it.
struct TransferOutcome {
    int result = 0;  // bytes moved, or a negative errno
    bool completes = true;  // false: no answer ever comes; `result` is then -ETIMEDOUT
};

inline constexpr size_t kFrameBytes = 640 * 480;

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

    SplicerModel();

    // A device is named by its place in `busses`, counted across the buses in list order from 0.
    size_t DeviceCount() const;
    const DeviceEntry* Device(size_t device) const;  // null past the layout's end

    // A new open session of the device: its transfer counting starts again from the first transfer.
    void BeginSession(size_t device);
    int SetConfiguration(size_t device) const;
    int ClaimInterface(size_t device) const;
    int Close(size_t device) const;
    TransferOutcome WriteAttempt(size_t device, std::span<const uint8_t> bytes);
    TransferOutcome ReadAttempt(size_t device, std::span<uint8_t> bytes);
    // As libusb reports an attempt: one that never completes ends in its time-out.
    int Write(size_t device, std::span<const uint8_t> bytes) { return WriteAttempt(device, bytes).result; }
    int Read(size_t device, std::span<uint8_t> bytes) { return ReadAttempt(device, bytes).result; }

private:
    struct Counter {
        uint32_t successes = 0;
        uint32_t failedAttempts = 0;  // of the transfer now being attempted
    };
    struct Session {
        Counter writes;
        Counter reads;
        size_t frameOffset = 0;
    };
    // The failure that takes this attempt, or null when the attempt succeeds.
    const TransferFailure* NextAttemptFailure(Counter& counter, const std::vector<TransferFailure>& failures,
        const std::vector<TransferFailure>* deviceFailures) const;
    TransferOutcome Failed(const TransferFailure& failure) const;
    void Wait() const;

    std::vector<Session> m_sessions;  // by device
    Session& SessionOf(size_t device);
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
};

// Parses the knobs into a model; throws std::invalid_argument naming a bad entry.
void ApplyEnvironment(SplicerModel& model, const Knobs& knobs);

// Adds one of a device's own failures, written as after '@' in a device entry: claim=ERRNO,
// config=ERRNO, write=K:N[:ERRNO|hang] or read=K:N[:ERRNO|hang]. Throws std::invalid_argument.
void AddDeviceFailure(DeviceEntry& device, const std::string& failure);

}  // namespace sim
