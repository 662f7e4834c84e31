// SPDX-License-Identifier: Apache-2.0
#include "sim/SplicerModel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

namespace sim {

// Simulates USB splicers and the clients that open, claim and transfer to them, with faults and
// unplugging set by hand or parsed from text. Devices have one index running across the busses;
// per-device state and per-client state are kept apart and meet through that index. A write or
// read first passes BeforeAttempt, which checks access, waits out the latency and picks a scripted
// failure, then moves its bytes and is counted by Completed, which may unplug the device.
// ApplyEnvironment turns the text settings into device entries and failure lists, throwing
// std::invalid_argument on bad input. The methods take no lock themselves.
std::vector<uint8_t> TestPatternFrame()
{
    // A checkerboard of 8-pixel cells with a diagonal ramp: any misplaced block shows.
    std::vector<uint8_t> frame(kFrameBytes);
    // The cell bit adds 0 or 0x80 and the ramp at most 0x7F, so the sum fits a byte. At x = 8, y =
    // 0 the cell bit is 1 and the ramp 8, giving 0x88.
    for (size_t y = 0; y < 480; ++y)
        for (size_t x = 0; x < 640; ++x)
            frame[y * 640 + x] = static_cast<uint8_t>((((x >> 3) ^ (y >> 3)) & 1) * 0x80 + ((x + y) & 0x7F));
    return frame;
}

SplicerModel::SplicerModel()
    : failureResult(-EIO)
    , sleepUntil([](std::chrono::steady_clock::time_point until) { std::this_thread::sleep_until(until); })
{
}

size_t SplicerModel::DeviceCount() const
{
    size_t count = 0;
    for (const std::vector<DeviceEntry>& bus : busses)
        count += bus.size();
    return count;
}

// `bus` counts from 1, as USB bus numbers do. With busses of 2 and 3 devices, bus 1 starts at 0,
// bus 2 at 2, and a bus past the last gives the total, 5.
size_t SplicerModel::FirstOfBus(size_t bus) const
{
    size_t first = 0;
    for (size_t b = 0; b + 1 < bus && b < busses.size(); ++b)
        first += busses[b].size();
    return first;
}

// The pointer leads into `busses`, so it must not be kept across a change to them. An index past
// the last device gives null.
const DeviceEntry* SplicerModel::Device(size_t device) const
{
    for (const std::vector<DeviceEntry>& bus : busses) {
        if (device < bus.size())
            return &bus[device];
        // The index becomes relative to the next bus: with busses of 2 and 3 devices, 3 turns into
        // 1, the second device of the second bus.
        device -= bus.size();
    }
    return nullptr;
}

// State is made on first use, so the const readers check the size instead and take a missing entry
// as neither gone nor held. Growing may move the entries: don't keep a reference across a call for
// a higher index.
SplicerModel::DeviceState& SplicerModel::StateOf(size_t device)
{
    if (device >= m_devices.size())
        m_devices.resize(device + 1);
    return m_devices[device];
}

// Ids start at 1, which leaves 0 free to mean "no holder". Neither the entry's `openable` flag nor
// an earlier unplug is looked at here.
ClientId SplicerModel::Open(size_t device)
{
    // Unique across models too: a handle kept over a test's reset must not become another's.
    static std::atomic<ClientId> lastClient{0};
    const ClientId id = ++lastClient;
    m_clients[id].device = device;
    return id;
}

SplicerModel::Client* SplicerModel::Find(ClientId id)
{
    const auto found = m_clients.find(id);
    return found == m_clients.end() ? nullptr : &found->second;
}

// Closed and unplugged look the same to callers: both give null, which they report as -ENODEV.
SplicerModel::Client* SplicerModel::Reachable(ClientId id)
{
    Client* const client = Find(id);
    return client && !Gone(client->device) ? client : nullptr;
}

// Closing works on an unplugged device too, and an unknown id is no error. With `failClose` set
// the client is still removed; just the returned result tells of a failure.
int SplicerModel::Close(ClientId client)
{
    const auto found = m_clients.find(client);
    if (found != m_clients.end()) {
        // The hold goes before the client does; otherwise the device would stay held by an id that
        // can no longer release it.
        if (DeviceState& device = StateOf(found->second.device); device.holder == client)
            device.holder = 0;
        m_clients.erase(found);
    }
    return failClose ? failureResult : 0;
}

void SplicerModel::Unplug(size_t device) { StateOf(device).gone = true; }

bool SplicerModel::Gone(size_t device) const { return device < m_devices.size() && m_devices[device].gone; }

// A permission error configured for the claim stands for a node the user may not write; other
// claim errors leave it writable.
bool SplicerModel::NodeWritable(size_t device) const
{
    const int claim = ConfiguredClaimResult(device);
    return claim != -EACCES && claim != -EPERM;
}

// A configured -EBUSY counts as held although no client of the model is the holder.
bool SplicerModel::InterfaceHeld(size_t device) const
{
    return (device < m_devices.size() && m_devices[device].holder != 0) || ConfiguredClaimResult(device) == -EBUSY;
}

int SplicerModel::SetConfiguration(ClientId id) const
{
    const auto client = m_clients.find(id);
    if (client == m_clients.end() || Gone(client->second.device))
        return -ENODEV;
    // The device's own result comes before the model-wide switch, so one device can fail
    // differently from the rest.
    if (const DeviceEntry* entry = Device(client->second.device); entry && entry->configurationResult != 0)
        return entry->configurationResult;
    return failConfiguration ? failureResult : 0;
}

// Gives just the scripted outcome, 0 when there is none. Who holds the interface at the moment is
// for the caller to check.
int SplicerModel::ConfiguredClaimResult(size_t device) const
{
    if (const DeviceEntry* entry = Device(device); entry && entry->claimResult != 0)
        return entry->claimResult;
    return failClaim ? failureResult : 0;
}

int SplicerModel::ClaimInterface(ClientId id)
{
    Client* const found = Reachable(id);
    if (!found)
        return -ENODEV;
    Client& client = *found;
    DeviceState& device = StateOf(client.device);
    // A repeated claim by the holder succeeds before any configured failure is considered.
    if (device.holder == id)
        return 0;
    // A configured error wins over the real holder: with -EPERM configured and another client
    // holding the interface, the result is -EPERM, not -EBUSY.
    int result = ConfiguredClaimResult(client.device);
    if (result == 0 && device.holder != 0)
        result = -EBUSY;
    // The refusal is remembered with the client, so its later transfers fail the same way even if
    // the configuration changes in between.
    if (result == -EACCES || result == -EPERM)
        client.denied = result;
    if (result == 0)
        device.holder = id;
    return result;
}

int SplicerModel::ReleaseInterface(ClientId id)
{
    const Client* const client = Reachable(id);
    if (!client)
        return -ENODEV;
    DeviceState& device = StateOf(client->device);
    // A client that holds nothing also gets 0, but must not free another client's hold.
    if (device.holder == id)
        device.holder = 0;
    return 0;
}

// Returns 0 when the client may transfer, and then it holds the interface: a transfer without a
// claim makes one, as the kernel does for usbfs clients.
int SplicerModel::TransferRefusal(ClientId id)
{
    Client* const found = Reachable(id);
    if (!found)
        return -ENODEV;
    Client& client = *found;
    DeviceState& device = StateOf(client.device);
    if (client.denied != 0)
        return client.denied;
    if (device.holder == id)
        return 0;
    // The claim a transfer makes for its client fails for the same lasting reasons a claim does.
    const int configured = ConfiguredClaimResult(client.device);
    // Other configured errors stop an explicit claim but not a transfer. With -EIO, ClaimInterface
    // fails, yet the transfer goes on and takes the interface if it is free.
    if (configured == -EACCES || configured == -EPERM || configured == -EBUSY)
        return configured;
    if (device.holder != 0)
        return -EBUSY;
    // This hold outlasts the transfer: other clients get -EBUSY until the client releases the
    // interface or closes.
    device.holder = id;
    return 0;
}

// Counts attempts that moved their bytes, shortened ones included, over both directions and all
// clients of the device. Failed attempts don't count.
void SplicerModel::Completed(size_t device)
{
    DeviceState& state = StateOf(device);
    ++state.transfers;
    // With a limit of 3, the third transfer still succeeds and the next attempt gets -ENODEV.
    // Limits of 0 and 1 both unplug after the first.
    if (vanishAfterTransfers && state.transfers >= *vanishAfterTransfers)
        state.gone = true;
}

// Decides one attempt and advances the client's counter for that direction. A failure of 2
// successes and 1 attempt lets two attempts pass, fails the third and lets the fourth pass. The
// model-wide list is searched before the device's own.
const TransferFailure* SplicerModel::NextAttemptFailure(Counter& counter, const std::vector<TransferFailure>& failures,
    const std::vector<TransferFailure>* deviceFailures) const
{
    for (const std::vector<TransferFailure>* list : {&failures, deviceFailures}) {
        if (!list)
            continue;
        for (const TransferFailure& failure : *list) {
            // `failedAttempts` is shared by entries with the same success count, so they overlap
            // rather than add up: 2:1 and 2:3 together fail three attempts, not four. A shortened
            // attempt also counts as failed here.
            if (failure.afterSuccesses == counter.successes && counter.failedAttempts < failure.attempts) {
                ++counter.failedAttempts;
                return &failure;
            }
        }
    }
    ++counter.successes;
    counter.failedAttempts = 0;
    return nullptr;
}

// The false flag marks an attempt that does not complete, with `hangFor` telling how long it
// hangs. A failure without its own result takes the model-wide one.
AttemptResult SplicerModel::Failed(const TransferFailure& failure) const
{
    if (failure.neverCompletes)
        return {-ETIMEDOUT, false, failure.hangFor};
    return {failure.result != 0 ? failure.result : failureResult, true};
}

void SplicerModel::Wait() const
{
    using namespace std::chrono;
    if (latency.count() == 0)
        return;
    // The deadline is fixed once, so time lost in the sleep is not added to the latency.
    const auto deadline = steady_clock::now() + latency;
    // Sleeping costs no processor time, so several simulated splicers can share a machine; a sleep
    // ends up to the timer slack (50 us) and a wake-up late, so the last stretch is spun.
    constexpr microseconds kSlack{100};
    // Shorter waits are spun throughout. A latency of 1000 us sleeps until 900 us and spins the
    // last 100.
    if (latency >= microseconds(500))
        sleepUntil(deadline - kSlack);
    while (steady_clock::now() < deadline) { }
}

// Gives nothing for an attempt to be carried out in full, a negative result for one that has
// ended, and zero or more as the limit of bytes to move. WriteAttempt and ReadAttempt tell the
// cases apart by the sign.
std::optional<AttemptResult> SplicerModel::BeforeAttempt(ClientId id, bool write)
{
    // A refused attempt returns before the wait and the counters, so it costs no latency and uses
    // up no scripted failure.
    if (const int refused = TransferRefusal(id); refused != 0)
        return AttemptResult{refused, true};
    Wait();
    // TransferRefusal has just found this client, so the lookup cannot give null.
    Client& client = *Find(id);
    const DeviceEntry* entry = Device(client.device);
    const TransferFailure* failure = write
        ? NextAttemptFailure(client.writes, writeFailures, entry ? &entry->writeFailures : nullptr)
        : NextAttemptFailure(client.reads, readFailures, entry ? &entry->readFailures : nullptr);
    if (failure && failure->shortBy)
        return AttemptResult{*failure->shortBy, true};  // a count the attempt then moves
    if (failure)
        return Failed(*failure);
    return std::nullopt;
}

AttemptResult SplicerModel::WriteAttempt(ClientId id, std::span<const uint8_t> bytes)
{
    const std::optional<AttemptResult> ended = BeforeAttempt(id, true);
    if (ended && ended->result < 0)
        return *ended;
    // The limit can only shorten: short=5 on a 3-byte write still moves 3. With short=0 the
    // attempt completes with 0 bytes and counts as a transfer.
    if (ended)
        bytes = bytes.first(std::min(bytes.size(), size_t(ended->result)));
    Client& client = *Find(id);
    // One buffer collects the bytes of every client and device in order of arrival, and holds only
    // what was moved, not what was offered.
    if (keepReceived)
        received.insert(received.end(), bytes.begin(), bytes.end());
    Completed(client.device);
    return {static_cast<int>(bytes.size()), true};
}

AttemptResult SplicerModel::ReadAttempt(ClientId id, std::span<uint8_t> bytes)
{
    const std::optional<AttemptResult> ended = BeforeAttempt(id, false);
    if (ended && ended->result < 0)
        return *ended;
    if (ended)
        bytes = bytes.first(std::min(bytes.size(), size_t(ended->result)));
    Client& client = *Find(id);
    // The offset belongs to the client and wraps at the frame's end, so successive reads continue
    // the picture and a short read resumes where it stopped. Bytes past a short count are left
    // untouched in the caller's buffer.
    for (uint8_t& byte : bytes) {
        byte = frame.empty() ? 0 : frame[client.frameOffset % frame.size()];
        ++client.frameOffset;
    }
    Completed(client.device);
    return {static_cast<int>(bytes.size()), true};
}

namespace {

// Empty parts are kept, and the result has at least one part, even for empty text; ParseDevice
// relies on that when it takes the first.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // `<=` lets a trailing separator yield its last empty part: "a," gives "a" and "".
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
    // The whole text must be used: "12ms" stops after 2 of 4 characters and is refused. No digits
    // or an overflow end here too, through `used` = 0.
    if (used == 0 || used != text.size() || value > UINT32_MAX)
        throw std::invalid_argument("bad number in '" + entry + "'");
    return static_cast<uint32_t>(value);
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

std::string KnownErrnos()
{
    std::string known;
    for (const auto& [name, value] : kErrnoNames)
        known += std::string(known.empty() ? "" : ", ") + name;
    return known;
}

// A named errno as a negative result; `orHang` lets "hang" through as 0.
int ParseErrno(const std::string& name, const std::string& entry, bool orHang)
{
    // 0 is free to mean a hang because an unknown name throws below instead of returning 0.
    if (orHang && name == "hang")
        return 0;
    const int error = ErrnoFromName(name);
    if (error == 0)
        throw std::invalid_argument("unknown error '" + name + "' in '" + entry + "' (use " + KnownErrnos()
            + (orHang ? ", hang, hang=MS or short=BYTES)" : ")"));
    return -error;
}

// K:N, optionally with :ERRNO, :hang, :hang=MS or :short=BYTES, from fields[first] on.
TransferFailure ParseTransferFailure(const std::vector<std::string>& fields, size_t first, const std::string& entry)
{
    // Callers check the field count first, as these two reads are not bounds-checked. `first` is 1
    // for "write:2:1:EPIPE" and 0 for a device's "2:1:EPIPE".
    TransferFailure failure{ParseNumber(fields[first], entry), ParseNumber(fields[first + 1], entry)};
    if (fields.size() < first + 3)
        return failure;
    const std::string& how = fields[first + 2];
    if (how.starts_with("hang=")) {
        failure.neverCompletes = true;
        failure.hangFor = std::chrono::milliseconds(ParseNumber(how.substr(5), entry));
        return failure;
    }
    if (how.starts_with("short=")) {
        // The cap keeps the count from turning negative as an int, which the attempt would take
        // for an error.
        failure.shortBy = int(std::min<uint32_t>(ParseNumber(how.substr(6), entry), INT32_MAX));
        return failure;
    }
    failure.result = ParseErrno(how, entry, true);
    failure.neverCompletes = failure.result == 0;
    return failure;
}

constexpr char kDeviceSyntax[] = "VVVV:PPPP, then '!' for an open that fails, then any of @claim=ERRNO, "
                                 "@config=ERRNO, @write=K:N[:ERRNO|hang|hang=MS|short=BYTES], @read=K:N[:...], "
                                 "@serial=TEXT, @port=BUS-PORT[.PORT...] on the device's bus, @replug=MS, "
                                 "@plug=MS, @unplug=MS";

// A device comes and goes in one order: plugged (at the start when no plug=MS says otherwise),
// replugged, unplugged. Checked after each item, which holds for every subset of the final ones.
void CheckPlugOrder(const DeviceEntry& device, const std::string& entry)
{
    std::vector<std::chrono::milliseconds> moments{device.plugAfter.value_or(std::chrono::milliseconds(0))};
    for (const std::optional<std::chrono::milliseconds>& moment : {device.replugAfter, device.unplugAfter})
        if (moment)
            moments.push_back(*moment);
    // Equal moments are refused too, so a replug at 0 needs to move later, since the plug is at 0
    // by default. Comparing neighbours is enough to prove the whole order.
    if (std::adjacent_find(moments.begin(), moments.end(), std::greater_equal<>()) != moments.end())
        throw std::invalid_argument("'" + entry
            + "' plugs, replugs and unplugs the device out of order: @plug=MS (0 when not given), then "
              "@replug=MS, then @unplug=MS, each later than the one before");
}

// BUS-PORT[.PORT...] with the device's bus: ports are counted from 1, at most 7 deep, as USB's tiers allow.
bool IsPortOnBus(const std::string& port, int bus)
{
    const size_t dash = port.find('-');
    // The bus is compared as text, so on bus 2 "2-1.4" passes and "02-1" does not.
    if (dash == std::string::npos || port.substr(0, dash) != std::to_string(bus))
        return false;
    const std::vector<std::string> hops = Split(port.substr(dash + 1), '.');
    if (hops.size() > 7)
        return false;
    return std::all_of(hops.begin(), hops.end(), [](const std::string& hop) {
        return !hop.empty() && hop.size() <= 3 && hop.find_first_not_of("0123456789") == std::string::npos
            && hop[0] != '0';
    });
}

void AddDeviceItem(DeviceEntry& device, int bus, const std::string& item, const std::string& entry)
{
    // Only the first '=' splits the item, so "write=0:1:hang=50" keeps "hang=50" whole within its
    // value.
    const size_t equals = item.find('=');
    const std::string key = item.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : item.substr(equals + 1);
    const std::vector<std::string> fields = Split(value, ':');
    // An item with no '=' or an empty value matches no branch and reaches the throw at the end.
    const bool given = equals != std::string::npos && !value.empty();
    if (given && key == "claim" && fields.size() == 1) {
        device.claimResult = ParseErrno(value, entry, false);
        return;
    }
    if (given && key == "config" && fields.size() == 1) {
        device.configurationResult = ParseErrno(value, entry, false);
        return;
    }
    // Repeated write and read items add up, while a repeated item of another kind replaces the
    // earlier value.
    if (given && (key == "write" || key == "read") && (fields.size() == 2 || fields.size() == 3)) {
        (key == "write" ? device.writeFailures : device.readFailures).push_back(ParseTransferFailure(fields, 0, entry));
        return;
    }
    // A serial is any bytes but the separators of this syntax, as the kernel's sysfs shows them.
    if (given && key == "serial" && value.find_first_of("@,;") == std::string::npos) {
        device.serial = value;
        return;
    }
    if (given && key == "port" && IsPortOnBus(value, bus)) {
        device.port = value;
        return;
    }
    if (given && (key == "replug" || key == "plug" || key == "unplug") && fields.size() == 1) {
        std::optional<std::chrono::milliseconds>& moment
            = key == "replug" ? device.replugAfter : (key == "plug" ? device.plugAfter : device.unplugAfter);
        moment = std::chrono::milliseconds(ParseNumber(value, entry));
        CheckPlugOrder(device, entry);
        return;
    }
    throw std::invalid_argument(
        "unknown device item '" + item + "' in '" + entry + "' (a device is " + kDeviceSyntax + ")");
}

// The kernel names a device's sysfs folder after its port: two devices cannot be in one port at
// once. `texts` are the entries as written.
void CheckOnePerPort(const std::vector<DeviceEntry>& devices, const std::vector<std::string>& texts, int bus)
{
    constexpr auto kNever = std::chrono::milliseconds::max();
    for (size_t a = 0; a < devices.size(); ++a)
        for (size_t b = a + 1; b < devices.size(); ++b) {
            // Without a port of its own, a device gets one by its place in the list: index 0 is
            // treated as device 2, which DefaultPort puts in port 1.
            const std::string port = devices[a].port.value_or(DefaultPort(bus, int(a) + 2));
            const bool samePort = port == devices[b].port.value_or(DefaultPort(bus, int(b) + 2));
            const auto in = std::max(devices[a].plugAfter.value_or(std::chrono::milliseconds(0)),
                devices[b].plugAfter.value_or(std::chrono::milliseconds(0)));
            const auto out = std::min(devices[a].unplugAfter.value_or(kNever), devices[b].unplugAfter.value_or(kNever));
            // Both are present from the later plug to the earlier unplug. Unplugging one at 1000
            // ms and plugging the other at 1000 leaves no overlap and is allowed.
            if (samePort && in < out)
                throw std::invalid_argument("'" + texts[a] + "' and '" + texts[b] + "' are in port " + port
                    + " at once: one must be unplugged (@unplug=MS) before the other is plugged (@plug=MS)");
        }
}

DeviceEntry ParseDevice(const std::string& entry, int bus)
{
    const std::vector<std::string> parts = Split(entry, '@');
    std::string ids = parts[0];
    DeviceEntry device;
    // The mark must go before the ids are split, or the product would have five characters and be
    // refused.
    if (!ids.empty() && ids.back() == '!') {
        device.openable = false;
        ids.pop_back();
    }
    const std::vector<std::string> halves = Split(ids, ':');
    if (halves.size() != 2 || halves[0].size() != 4 || halves[1].size() != 4)
        throw std::invalid_argument("device '" + entry + "' is not " + kDeviceSyntax);
    try {
        size_t used0 = 0;
        size_t used1 = 0;
        device.vendor = static_cast<uint16_t>(std::stoul(halves[0], &used0, 16));
        device.product = static_cast<uint16_t>(std::stoul(halves[1], &used1, 16));
        // Catches text such as "12g4", where parsing stops after 2 characters. The throw is caught
        // just below, so each bad id gives the same message.
        if (used0 != 4 || used1 != 4)
            throw std::invalid_argument("");
    } catch (const std::exception&) {
        throw std::invalid_argument("device '" + entry + "' is not hexadecimal VVVV:PPPP");
    }
    for (size_t i = 1; i < parts.size(); ++i)
        AddDeviceItem(device, bus, parts[i], entry);
    return device;
}

}  // namespace

// The result is positive, and 0 means the name is unknown. Case matters.
int ErrnoFromName(const std::string& name)
{
    for (const auto& [text, value] : kErrnoNames)
        if (name == text)
            return value;
    return 0;
}

// For an item given on its own: error messages then quote the item as the entry too.
void AddDeviceItem(DeviceEntry& device, int bus, const std::string& item) { AddDeviceItem(device, bus, item, item); }

std::string DefaultPort(int bus, int device) { return std::to_string(bus) + "-" + std::to_string(device - 1); }

// Numbers each bus apart, in order of plug time, a replug taking a fresh number. With A plugged at
// 0 and replugged at 500 and B plugged at 200, A gets 2, B 3 and the replugged A 4.
std::vector<DeviceNumbers> NumbersAsPlugged(const BusLayout& busses)
{
    std::vector<DeviceNumbers> numbers;
    for (const std::vector<DeviceEntry>& bus : busses) {
        struct Plug {
            std::chrono::milliseconds at;
            int* number;
        };
        const size_t first = numbers.size();
        // All of the bus's entries must exist before pointers to them are collected below, as a
        // later resize could move them.
        numbers.resize(first + bus.size());
        std::vector<Plug> plugs;
        for (size_t d = 0; d < bus.size(); ++d) {
            DeviceNumbers& device = numbers[first + d];
            plugs.push_back({bus[d].plugAfter.value_or(std::chrono::milliseconds(0)), &device.plugged});
            if (bus[d].replugAfter)
                plugs.push_back({*bus[d].replugAfter, &device.replugged.emplace()});
        }
        // Stability keeps devices plugged at the same moment in their listed order.
        std::stable_sort(plugs.begin(), plugs.end(), [](const Plug& a, const Plug& b) { return a.at < b.at; });
        int next = 2;  // the root hub has 1
        for (const Plug& plug : plugs)
            *plug.number = next++;
    }
    return numbers;
}

// A null setting leaves the model as it is. An empty one does too, except for devices, where it
// means no busses at all. Settings are applied in turn, so a throw leaves the earlier ones in
// place.
void ApplyEnvironment(SplicerModel& model, const Knobs& knobs)
{
    const char* devices = knobs.devices;
    const char* failures = knobs.failures;
    const char* frameFile = knobs.frameFile;
    if (devices) {
        // ',' separates devices on one bus, ';' starts the next bus.
        model.busses.clear();
        if (*devices) {
            for (const std::string& bus : Split(devices, ';')) {
                std::vector<DeviceEntry>& entries = model.busses.emplace_back();
                std::vector<std::string> texts;
                // Empty entries are skipped but empty busses are kept: "A;;B" puts B on bus 3. The
                // bus is already added, so the size is its number, counted from 1.
                for (const std::string& entry : Split(bus, ','))
                    if (!entry.empty()) {
                        entries.push_back(ParseDevice(entry, int(model.busses.size())));
                        texts.push_back(entry);
                    }
                // Runs once the bus is complete, and needs `texts` to match `entries` index by
                // index.
                CheckOnePerPort(entries, texts, int(model.busses.size()));
            }
        }
    }
    if (failures && *failures) {
        // Unlike in the device list, an empty entry is an error here, so a trailing comma throws.
        // Write and read failures are added to those already in the model.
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
                    .push_back(ParseTransferFailure(fields, 1, entry));
            else
                throw std::invalid_argument("unknown failure '" + entry + "'");
        }
    }
    if (frameFile && *frameFile) {
        std::ifstream in(frameFile, std::ios::binary);
        if (!in)
            throw std::invalid_argument(std::string("cannot read frame file '") + frameFile + "'");
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A longer file is cut to one frame, and the model's frame is replaced only once the
        // length has passed.
        if (bytes.size() < kFrameBytes)
            throw std::invalid_argument(std::string("frame file '") + frameFile + "' holds fewer than 307200 bytes");
        bytes.resize(kFrameBytes);
        model.frame = std::move(bytes);
    }
    // The text is passed twice, as the number and as the entry to quote in an error. "0" is a
    // value like others and turns the latency off.
    if (knobs.latencyUs && *knobs.latencyUs)
        model.latency = std::chrono::microseconds(ParseNumber(knobs.latencyUs, knobs.latencyUs));
    if (knobs.appearMs && *knobs.appearMs)
        model.appearAfter = std::chrono::milliseconds(ParseNumber(knobs.appearMs, knobs.appearMs));
    if (knobs.vanishMs && *knobs.vanishMs)
        model.vanishAfter = std::chrono::milliseconds(ParseNumber(knobs.vanishMs, knobs.vanishMs));
    if (knobs.vanishTransfers && *knobs.vanishTransfers)
        model.vanishAfterTransfers = ParseNumber(knobs.vanishTransfers, knobs.vanishTransfers);
}

}  // namespace sim
