#pragma once
// The simulated splicer: what a real one does on the wire, without USB.
// Plain C++ so that every attachment (libusb replacement, kernel-level emulator) shares it.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct DeviceEntry {
    uint16_t vendor = 0x4711;
    uint16_t product = 0x2221;
    bool openable = true;
};

// Outer index: bus in list order; inner: devices on that bus in list order.
using BusLayout = std::vector<std::vector<DeviceEntry>>;

// The transfer that follows `afterSuccesses` successful ones in this open session
// fails its first `attempts` attempts.
struct TransferFailure {
    uint32_t afterSuccesses = 0;
    uint32_t attempts = 0;
    int result = 0;  // a negative errno; 0 takes the model's failureResult
    bool neverCompletes = false;  // the attempts hang until the host gives up (its time-out)
};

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

    SplicerModel();

    // A new open session: transfer counting starts again from the first transfer.
    void BeginSession();
    int SetConfiguration() const;
    int ClaimInterface() const;
    int Close() const;
    TransferOutcome WriteAttempt(std::span<const uint8_t> bytes);
    TransferOutcome ReadAttempt(std::span<uint8_t> bytes);
    // As libusb reports an attempt: one that never completes ends in its time-out.
    int Write(std::span<const uint8_t> bytes) { return WriteAttempt(bytes).result; }
    int Read(std::span<uint8_t> bytes) { return ReadAttempt(bytes).result; }

private:
    struct Counter {
        uint32_t successes = 0;
        uint32_t failedAttempts = 0;  // of the transfer now being attempted
    };
    // The failure that takes this attempt, or null when the attempt succeeds.
    const TransferFailure* NextAttemptFailure(Counter& counter, const std::vector<TransferFailure>& failures) const;
    TransferOutcome Failed(const TransferFailure& failure) const;
    void Wait() const;

    Counter m_writes;
    Counter m_reads;
    size_t m_frameOffset = 0;
};

// The errno that a name such as "EPIPE" stands for; 0 for a name not in the model's list.
int ErrnoFromName(const std::string& name);

// Parses the environment knobs into a model; throws std::invalid_argument naming a bad entry.
void ApplyEnvironment(
    SplicerModel& model, const char* devices, const char* failures, const char* frameFile, const char* latencyUs);

}  // namespace sim
