#include "sim/SplicerModel.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

namespace sim {

std::vector<uint8_t> TestPatternFrame()
{
    // A checkerboard of 8-pixel cells with a diagonal ramp: any misplaced block shows.
    std::vector<uint8_t> frame(kFrameBytes);
    for (size_t y = 0; y < 480; ++y)
        for (size_t x = 0; x < 640; ++x)
            frame[y * 640 + x] = static_cast<uint8_t>((((x >> 3) ^ (y >> 3)) & 1) * 0x80 + ((x + y) & 0x7F));
    return frame;
}

SplicerModel::SplicerModel()
    : failureResult(-EIO)
{
}

void SplicerModel::BeginSession()
{
    m_writes = {};
    m_reads = {};
    m_frameOffset = 0;
}

int SplicerModel::SetConfiguration() const { return failConfiguration ? failureResult : 0; }
int SplicerModel::ClaimInterface() const { return failClaim ? failureResult : 0; }
int SplicerModel::Close() const { return failClose ? failureResult : 0; }

const TransferFailure* SplicerModel::NextAttemptFailure(
    Counter& counter, const std::vector<TransferFailure>& failures) const
{
    for (const TransferFailure& failure : failures) {
        if (failure.afterSuccesses == counter.successes && counter.failedAttempts < failure.attempts) {
            ++counter.failedAttempts;
            return &failure;
        }
    }
    ++counter.successes;
    counter.failedAttempts = 0;
    return nullptr;
}

TransferOutcome SplicerModel::Failed(const TransferFailure& failure) const
{
    if (failure.neverCompletes)
        return {-ETIMEDOUT, false};
    return {failure.result != 0 ? failure.result : failureResult, true};
}

void SplicerModel::Wait() const
{
    if (latency.count() == 0)
        return;
    // Sleeping overshoots sub-millisecond waits by tens of microseconds; spin for those.
    const auto deadline = std::chrono::steady_clock::now() + latency;
    if (latency >= std::chrono::milliseconds(2)) {
        std::this_thread::sleep_until(deadline);
        return;
    }
    while (std::chrono::steady_clock::now() < deadline) { }
}

TransferOutcome SplicerModel::WriteAttempt(std::span<const uint8_t> bytes)
{
    Wait();
    if (const TransferFailure* failure = NextAttemptFailure(m_writes, writeFailures))
        return Failed(*failure);
    if (keepReceived)
        received.insert(received.end(), bytes.begin(), bytes.end());
    return {static_cast<int>(bytes.size()), true};
}

TransferOutcome SplicerModel::ReadAttempt(std::span<uint8_t> bytes)
{
    Wait();
    if (const TransferFailure* failure = NextAttemptFailure(m_reads, readFailures))
        return Failed(*failure);
    for (uint8_t& byte : bytes) {
        byte = frame.empty() ? 0 : frame[m_frameOffset % frame.size()];
        ++m_frameOffset;
    }
    return {static_cast<int>(bytes.size()), true};
}

namespace {

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return parts;
}

uint32_t ParseNumber(const std::string& text, const std::string& entry)
{
    size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value > UINT32_MAX)
        throw std::invalid_argument("bad number in '" + entry + "'");
    return static_cast<uint32_t>(value);
}

DeviceEntry ParseDevice(std::string entry)
{
    const std::string original = entry;
    DeviceEntry device;
    if (!entry.empty() && entry.back() == '!') {
        device.openable = false;
        entry.pop_back();
    }
    const std::vector<std::string> ids = Split(entry, ':');
    if (ids.size() != 2 || ids[0].size() != 4 || ids[1].size() != 4)
        throw std::invalid_argument("device '" + original + "' is not VVVV:PPPP");
    try {
        size_t used0 = 0;
        size_t used1 = 0;
        device.vendor = static_cast<uint16_t>(std::stoul(ids[0], &used0, 16));
        device.product = static_cast<uint16_t>(std::stoul(ids[1], &used1, 16));
        if (used0 != 4 || used1 != 4)
            throw std::invalid_argument("");
    } catch (const std::exception&) {
        throw std::invalid_argument("device '" + original + "' is not hexadecimal VVVV:PPPP");
    }
    return device;
}

// The errors a USB transfer or request can end in.
constexpr std::pair<const char*, int> kErrnoNames[] = {
    {"EIO", EIO},
    {"EPIPE", EPIPE},
    {"ENODEV", ENODEV},
    {"EACCES", EACCES},
    {"EPERM", EPERM},
    {"EBUSY", EBUSY},
    {"ENOENT", ENOENT},
    {"EPROTO", EPROTO},
    {"EINVAL", EINVAL},
    {"EOVERFLOW", EOVERFLOW},
    {"ETIMEDOUT", ETIMEDOUT},
    {"ESHUTDOWN", ESHUTDOWN},
};

// write:K:N or read:K:N, optionally with :ERRNO or :hang.
TransferFailure ParseTransferFailure(const std::vector<std::string>& fields, const std::string& entry)
{
    TransferFailure failure{ParseNumber(fields[1], entry), ParseNumber(fields[2], entry)};
    if (fields.size() < 4)
        return failure;
    if (fields[3] == "hang") {
        failure.neverCompletes = true;
        return failure;
    }
    const int error = ErrnoFromName(fields[3]);
    if (error == 0) {
        std::string known;
        for (const auto& [name, value] : kErrnoNames)
            known += std::string(known.empty() ? "" : ", ") + name;
        throw std::invalid_argument("unknown error '" + fields[3] + "' in '" + entry + "' (use " + known + " or hang)");
    }
    failure.result = -error;
    return failure;
}

}  // namespace

int ErrnoFromName(const std::string& name)
{
    for (const auto& [text, value] : kErrnoNames)
        if (name == text)
            return value;
    return 0;
}

void ApplyEnvironment(
    SplicerModel& model, const char* devices, const char* failures, const char* frameFile, const char* latencyUs)
{
    if (devices) {
        // ',' separates devices on one bus, ';' starts the next bus.
        model.busses.clear();
        if (*devices) {
            for (const std::string& bus : Split(devices, ';')) {
                std::vector<DeviceEntry>& entries = model.busses.emplace_back();
                for (const std::string& entry : Split(bus, ','))
                    if (!entry.empty())
                        entries.push_back(ParseDevice(entry));
            }
        }
    }
    if (failures && *failures) {
        for (const std::string& entry : Split(failures, ',')) {
            const std::vector<std::string> fields = Split(entry, ':');
            if (entry == "config")
                model.failConfiguration = true;
            else if (entry == "claim")
                model.failClaim = true;
            else if (entry == "close")
                model.failClose = true;
            else if (entry == "eacces")
                model.failureResult = -EACCES;
            else if ((fields.size() == 3 || fields.size() == 4) && (fields[0] == "write" || fields[0] == "read"))
                (fields[0] == "write" ? model.writeFailures : model.readFailures)
                    .push_back(ParseTransferFailure(fields, entry));
            else
                throw std::invalid_argument("unknown failure '" + entry + "'");
        }
    }
    if (frameFile && *frameFile) {
        std::ifstream in(frameFile, std::ios::binary);
        if (!in)
            throw std::invalid_argument(std::string("cannot read frame file '") + frameFile + "'");
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() < kFrameBytes)
            throw std::invalid_argument(std::string("frame file '") + frameFile + "' holds fewer than 307200 bytes");
        bytes.resize(kFrameBytes);
        model.frame = std::move(bytes);
    }
    if (latencyUs && *latencyUs)
        model.latency = std::chrono::microseconds(ParseNumber(latencyUs, latencyUs));
}

}  // namespace sim
