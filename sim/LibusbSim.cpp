// SPDX-License-Identifier: Apache-2.0
// The libusb 0.1 functions the program calls, answered by the simulated splicer.
// Linked into tests in place of libusb, or preloaded in front of the shipped program.

#include "sim/SimControl.h"
#include "sim/Text.h"

#include <usb.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

// One client of the model.
struct usb_dev_handle {
    sim::ClientId client;
};

namespace sim {
namespace {

using std::chrono::steady_clock;

// CLOCK_MONOTONIC in nanoseconds, which steady_clock reads on Linux: one clock for every process.
constexpr char kStartVariable[] = "TARVEL_SIM_START";

std::string StartText(steady_clock::time_point start)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
}

std::optional<steady_clock::time_point> ParseStart(const std::string& text)
{
    int64_t nanoseconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), nanoseconds);
    // Never negative: the time since it then fits the clock's count.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || nanoseconds < 0)
        return std::nullopt;
    return steady_clock::time_point(std::chrono::nanoseconds(nanoseconds));
}

// The processes of one command count their plugs and unplugs from one moment: the first of them
// to load this library takes it, and the environment hands it on to those it starts (update
// --all's children). Taken at load, before a thread of the process could read the environment.
__attribute__((constructor)) void HandOnTheStart()
{
    const char* given = std::getenv(kStartVariable);
    if (!given || !*given)
        ::setenv(kStartVariable, StartText(steady_clock::now()).c_str(), 1);
}

struct State {
    SplicerModel model;
    std::vector<std::string> calls;
    bool recording = false;  // the control API turns it on; a preloaded program has no reader for it
    int transcript = -1;
    // Stable addresses: the program holds pointers into these between calls.
    std::deque<usb_bus> busses;
    std::deque<struct usb_device> devices;
    // The devices the latest scan found: each one's place in the model's layout, and the entry there.
    std::vector<std::pair<size_t, DeviceEntry>> listed;
    std::optional<std::chrono::steady_clock::time_point> firstScan;
    steady_clock::time_point start = steady_clock::now();  // what each device's plugAfter and unplugAfter count from
    std::string lastError = "no error";
    // libusb 0.1 lists buses and devices in the order it reads their folders, which nothing sorts:
    // TARVEL_SIM_SCAN_ORDER=reverse lists the last first.
    bool reversed = false;
    usb_bus* firstBus = nullptr;

    State()
    {
        // Preloaded, nothing in the process reads what the splicer received; the control API's
        // Reset() keeps it for tests.
        model.keepReceived = false;
        try {
            ApplyEnvironment(model,
                {std::getenv("TARVEL_SIM_DEVICES"), std::getenv("TARVEL_SIM_FAIL"), std::getenv("TARVEL_SIM_FRAME"),
                    std::getenv("TARVEL_SIM_LATENCY_US"), std::getenv("TARVEL_SIM_APPEAR_MS"),
                    std::getenv("TARVEL_SIM_VANISH_MS"), std::getenv("TARVEL_SIM_VANISH_TRANSFERS")});
        } catch (const std::invalid_argument& error) {
            std::fprintf(stderr, "tarvel simulated splicer: %s\n", error.what());
            std::exit(2);
        }
        for (const auto& bus : model.busses)
            for (const DeviceEntry& device : bus)
                if (device.replugAfter) {
                    std::fprintf(stderr,
                        "tarvel simulated splicer: replug=MS exists only for the emulated splicer "
                        "(tarvel-splicer-emu)\n");
                    std::exit(2);
                }
        if (const char* given = std::getenv(kStartVariable)) {
            const std::optional<steady_clock::time_point> parsed = ParseStart(given);
            if (!parsed) {
                std::fprintf(stderr,
                    "tarvel simulated splicer: %s is not a CLOCK_MONOTONIC time in nanoseconds: '%s'\n", kStartVariable,
                    given);
                std::exit(2);
            }
            start = *parsed;
        }
        if (const char* order = std::getenv("TARVEL_SIM_SCAN_ORDER"); order && *order) {
            reversed = std::string(order) == "reverse";
            if (!reversed) {
                std::fprintf(stderr, "tarvel simulated splicer: unknown scan order '%s'\n", order);
                std::exit(2);
            }
        }
        if (const char* path = std::getenv("TARVEL_SIM_TRANSCRIPT"); path && *path) {
            // O_APPEND and a line per write(2): processes sharing the file never split each other's lines.
            transcript = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (transcript < 0) {
                std::fprintf(stderr, "tarvel simulated splicer: cannot append to '%s'\n", path);
                std::exit(2);
            }
        }
    }
};

// A window calls libusb from a thread of its own while its test drives the model: every entry
// point holds this.
std::recursive_mutex& SimMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}
using Guard = std::unique_lock<std::recursive_mutex>;

std::condition_variable_any& HangEnds()
{
    static std::condition_variable_any ends;
    return ends;
}
uint64_t& HangsEnded()
{
    static uint64_t ended = 0;
    return ended;
}

State& TheState()
{
    static State state;
    return state;
}

bool Recording()
{
    const State& state = TheState();
    return state.recording || state.transcript >= 0;
}

void Record(const std::string& line)
{
    State& state = TheState();
    if (state.recording)
        state.calls.push_back(line);
    if (state.transcript < 0)
        return;
    const std::string text = line + "\n";
    for (size_t written = 0; written < text.size();) {
        const ssize_t count = ::write(state.transcript, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += size_t(count);
    }
}

// What usb_strerror tells after a call that returned `result`.
int Failure(const char* call, int result)
{
    if (result < 0)
        TheState().lastError = std::string(call) + ": " + std::strerror(-result);
    return result;
}

// The model, with every device unplugged once the time to vanish has come, and each one once its
// own time to be pulled out has.
SplicerModel& Model()
{
    State& state = TheState();
    SplicerModel& model = state.model;
    const auto now = steady_clock::now();
    const bool vanished = model.vanishAfter && state.firstScan && now - *state.firstScan >= *model.vanishAfter;
    size_t device = 0;
    for (const std::vector<DeviceEntry>& bus : model.busses)
        for (const DeviceEntry& entry : bus) {
            if (vanished || (entry.unplugAfter && now - state.start >= *entry.unplugAfter))
                model.Unplug(device);
            ++device;
        }
    return model;
}

// Whether the device's plug has come; one pulled out since is Gone.
bool PluggedYet(const DeviceEntry& entry)
{
    return steady_clock::now() - TheState().start >= entry.plugAfter.value_or(std::chrono::milliseconds(0));
}

bool DevicesShown()
{
    State& state = TheState();
    const auto now = std::chrono::steady_clock::now();
    if (!state.firstScan)
        state.firstScan = now;
    return now - *state.firstScan >= state.model.appearAfter;
}

template <typename Item> Item* Reversed(Item* first)
{
    Item* previous = nullptr;
    for (Item* item = first; item;) {
        Item* next = item->next;
        item->next = previous;
        item->prev = next;
        previous = item;
        item = next;
    }
    return previous;
}

void ReverseLists()
{
    State& state = TheState();
    for (usb_bus& bus : state.busses)
        bus.devices = Reversed(bus.devices);
    state.firstBus = Reversed(state.firstBus);
}

void BuildBusList()
{
    State& state = TheState();
    const bool shown = DevicesShown();
    const SplicerModel& model = Model();
    const std::vector<DeviceNumbers> numbers = NumbersAsPlugged(model.busses);
    state.busses.clear();
    state.devices.clear();
    state.listed.clear();
    usb_bus* previousBus = nullptr;
    size_t index = 0;  // in the model's layout
    for (size_t b = 0; b < model.busses.size(); ++b) {
        usb_bus& bus = state.busses.emplace_back();
        std::memset(&bus, 0, sizeof bus);
        std::snprintf(bus.dirname, sizeof bus.dirname, "%03zu", b + 1);
        bus.location = static_cast<u_int32_t>(b + 1);
        bus.prev = previousBus;
        if (previousBus)
            previousBus->next = &bus;
        previousBus = &bus;
        struct usb_device* previousDevice = nullptr;
        for (size_t d = 0; d < model.busses[b].size(); ++d, ++index) {
            const DeviceEntry& entry = model.busses[b][d];
            if (!shown || model.Gone(index) || !PluggedYet(entry))
                continue;
            const int number = numbers[index].plugged;
            struct usb_device& device = state.devices.emplace_back();
            std::memset(&device, 0, sizeof device);
            std::snprintf(device.filename, sizeof device.filename, "%03d", number);
            device.bus = &bus;
            device.descriptor.bLength = USB_DT_DEVICE_SIZE;
            device.descriptor.bDescriptorType = USB_DT_DEVICE;
            device.descriptor.idVendor = entry.vendor;
            device.descriptor.idProduct = entry.product;
            device.descriptor.bNumConfigurations = 1;
            device.devnum = static_cast<u_int8_t>(number);
            // The index into `listed` travels in the device's spare pointer.
            device.dev = reinterpret_cast<void*>(state.listed.size());
            state.listed.emplace_back(index, entry);
            device.prev = previousDevice;
            if (previousDevice)
                previousDevice->next = &device;
            else
                bus.devices = &device;
            previousDevice = &device;
        }
    }
    state.firstBus = state.busses.empty() ? nullptr : &state.busses.front();
    if (state.reversed)
        ReverseLists();
}

// How a usb_open line names the device: by its ids, and by its address as well where other
// devices have the same ids.
std::string DeviceName(const struct usb_device& device, const DeviceEntry& entry)
{
    std::string name = Format("%04x:%04x", entry.vendor, entry.product);
    size_t sameIds = 0;
    for (const auto& [index, other] : TheState().listed)
        sameIds += other.vendor == entry.vendor && other.product == entry.product;
    if (sameIds > 1)
        name += Format(" %s:%s", device.bus->dirname, device.filename);
    return name;
}

// An attempt that never completes costs what libusb waits for it: its whole time-out, or the
// shorter hang the failure names. The line before the wait tells a reader of the transcript that
// the attempt is under way; the call's own line follows when it ends.
int Hang(const char* call, int ep, int size, int timeout, const AttemptResult& attempt, Guard& guard)
{
    Record(Format("hanging %s 0x%02x %d %d", call, ep, size, timeout));
    std::chrono::milliseconds wait(std::max(timeout, 0));
    if (attempt.answerAfter)
        wait = std::min(wait, *attempt.answerAfter);
    // The splicer is not held while it hangs: a test reads the transcript meanwhile.
    const uint64_t endedBefore = HangsEnded();
    HangEnds().wait_for(guard, wait, [&] { return HangsEnded() != endedBefore; });
    return -ETIMEDOUT;
}

// The model's device at BUS:DEVNUM as a scan now shows it, or nullopt: one not in the layout,
// unplugged, or not yet appeared or plugged.
std::optional<size_t> ShownDevice(unsigned bus, unsigned devnum)
{
    const SplicerModel& model = Model();
    if (bus < 1 || bus > model.busses.size())
        return std::nullopt;
    const std::vector<DeviceNumbers> numbers = NumbersAsPlugged(model.busses);
    const auto first = numbers.begin() + ptrdiff_t(model.FirstOfBus(bus));
    const auto last = first + ptrdiff_t(model.busses[bus - 1].size());
    const auto found = std::find_if(first, last, [&](const DeviceNumbers& n) { return n.plugged == int(devnum); });
    if (found == last)
        return std::nullopt;
    const size_t index = size_t(found - numbers.begin());
    if (!DevicesShown() || model.Gone(index) || !PluggedYet(*model.Device(index)))
        return std::nullopt;
    return index;
}

// The node and sysfs a kernel keeps for a device, for a program that looks at a splicer without
// opening it: /dev/bus/usb/BBB/DDD, /sys/dev/char/189:MINOR to the device's folder (named after
// its port, "1-1.4"), the folder's serial file when the device has a serial string, and its
// interface 0 with its driver link while something holds it. Other paths are none of the
// simulated splicer's business.
constexpr char kNodeFolder[] = "/dev/bus/usb/";
constexpr char kDeviceLinks[] = "/sys/dev/char/189:";

std::optional<size_t> NodeDevice(const char* path)
{
    unsigned bus = 0;
    unsigned devnum = 0;
    int length = 0;
    if (std::strncmp(path, kNodeFolder, sizeof kNodeFolder - 1) != 0
        || std::sscanf(path + sizeof kNodeFolder - 1, "%3u/%3u%n", &bus, &devnum, &length) != 2
        || path[sizeof kNodeFolder - 1 + size_t(length)] != '\0')
        return std::nullopt;
    return ShownDevice(bus, devnum);
}

// A path under /sys/dev/char/189:: the device it leads to, with its folder's name, and the rest
// of the path after the link ("" for the link itself).
struct SysfsPath {
    size_t device;
    std::string folder;
    std::string rest;
};

std::optional<SysfsPath> DeviceOfSysfsPath(const char* path)
{
    unsigned minor = 0;
    int length = 0;
    if (std::strncmp(path, kDeviceLinks, sizeof kDeviceLinks - 1) != 0
        || std::sscanf(path + sizeof kDeviceLinks - 1, "%u%n", &minor, &length) != 1)
        return std::nullopt;
    const unsigned bus = minor / 128 + 1;
    const unsigned devnum = minor % 128 + 1;
    const std::optional<size_t> device = ShownDevice(bus, devnum);
    if (!device)
        return std::nullopt;
    const SplicerModel& model = Model();
    const DeviceEntry& entry = *model.Device(*device);
    // The USB port path is the device's place on its bus, whatever number its plug got.
    const int place = int(*device - model.FirstOfBus(bus)) + 2;
    return SysfsPath{
        *device, entry.port.value_or(DefaultPort(int(bus), place)), path + sizeof kDeviceLinks - 1 + length};
}

// The target of a sysfs link under /sys/dev/char/189:, or nullopt where there is no such link.
std::optional<std::string> DeviceLinkTarget(const char* path)
{
    const std::optional<SysfsPath> sysfs = DeviceOfSysfsPath(path);
    if (!sysfs)
        return std::nullopt;
    if (sysfs->rest.empty())
        return "../../devices/usb" + sysfs->folder.substr(0, sysfs->folder.find('-')) + "/" + sysfs->folder;
    if (sysfs->rest == "/" + sysfs->folder + ":1.0/driver" && Model().InterfaceHeld(sysfs->device))
        return std::string("../../../../../bus/usb/drivers/usbfs");
    return std::nullopt;
}

// An open file that reads as the device's serial attribute does, the kernel's line feed after
// the string; -1 with errno set where there is none.
int OpenSerialFile(const char* path)
{
    const std::optional<SysfsPath> sysfs = DeviceOfSysfsPath(path);
    const DeviceEntry* entry = sysfs ? Model().Device(sysfs->device) : nullptr;
    if (!entry || sysfs->rest != "/serial" || !entry->serial) {
        errno = ENOENT;
        return -1;
    }
    const int file = ::memfd_create("serial", MFD_CLOEXEC);
    const std::string text = *entry->serial + "\n";
    if (file < 0 || ::write(file, text.data(), text.size()) != ssize_t(text.size())
        || ::lseek(file, 0, SEEK_SET) != 0) {
        if (file >= 0)
            ::close(file);
        errno = EIO;
        return -1;
    }
    return file;
}

using OpenCall = int (*)(const char*, int, ...);

int OpenFile(OpenCall next, const char* path, int flags, va_list arguments)
{
    const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
    if (path && std::strncmp(path, kDeviceLinks, sizeof kDeviceLinks - 1) == 0) {
        Guard guard(SimMutex());
        return OpenSerialFile(path);
    }
    return next(path, flags, mode);
}

}  // namespace

SplicerModel& Splicer() { return TheState().model; }

void Reset()
{
    Guard guard(SimMutex());
    State& state = TheState();
    state.model = SplicerModel{};
    state.calls.clear();
    state.recording = true;
    state.firstScan.reset();
    // A fresh clock, handed on to the programs the test starts from now on.
    state.start = steady_clock::now();
    ::setenv(kStartVariable, StartText(state.start).c_str(), 1);
    state.lastError = "no error";
}

const std::vector<std::string>& Calls()
{
    Guard guard(SimMutex());
    return TheState().calls;
}
void ClearCalls()
{
    Guard guard(SimMutex());
    TheState().calls.clear();
}
void EndHangs()
{
    {
        Guard guard(SimMutex());
        ++HangsEnded();
    }
    HangEnds().notify_all();
}

void SetRecording(bool on)
{
    Guard guard(SimMutex());
    TheState().recording = on;
}

}  // namespace sim

using namespace sim;

extern "C" {

void usb_init(void)
{
    Guard guard(SimMutex());
    Record("usb_init");
}

int usb_find_busses(void)
{
    Guard guard(SimMutex());
    BuildBusList();
    const int result = static_cast<int>(TheState().busses.size());
    Record(Format("usb_find_busses -> %d", result));
    return result;
}

int usb_find_devices(void)
{
    Guard guard(SimMutex());
    BuildBusList();
    const int result = static_cast<int>(TheState().devices.size());
    Record(Format("usb_find_devices -> %d", result));
    return result;
}

struct usb_bus* usb_get_busses(void)
{
    Guard guard(SimMutex());
    return TheState().firstBus;
}

usb_dev_handle* usb_open(struct usb_device* dev)
{
    Guard guard(SimMutex());
    State& state = TheState();
    SplicerModel& model = Model();
    const auto& [index, entry] = state.listed.at(reinterpret_cast<size_t>(dev->dev));
    usb_dev_handle* handle = nullptr;
    if (model.Gone(index))
        Failure("usb_open", -ENODEV);
    else if (!entry.openable)
        Failure("usb_open", model.failureResult);
    else
        handle = new usb_dev_handle{model.Open(index)};
    Record("usb_open " + DeviceName(*dev, entry) + (handle ? " -> ok" : " -> null"));
    return handle;
}

int usb_set_configuration(usb_dev_handle* dev, int configuration)
{
    Guard guard(SimMutex());
    const int result = Failure("usb_set_configuration", Model().SetConfiguration(dev->client));
    Record(Format("usb_set_configuration %d -> %d", configuration, result));
    return result;
}

int usb_claim_interface(usb_dev_handle* dev, int interface)
{
    Guard guard(SimMutex());
    const int result = Failure("usb_claim_interface", Model().ClaimInterface(dev->client));
    Record(Format("usb_claim_interface %d -> %d", interface, result));
    return result;
}

int usb_release_interface(usb_dev_handle* dev, int interface)
{
    Guard guard(SimMutex());
    const int result = Failure("usb_release_interface", Model().ReleaseInterface(dev->client));
    Record(Format("usb_release_interface %d -> %d", interface, result));
    return result;
}

int usb_close(usb_dev_handle* dev)
{
    Guard guard(SimMutex());
    const int result = Failure("usb_close", Model().Close(dev->client));
    delete dev;
    Record(Format("usb_close -> %d", result));
    return result;
}

int usb_bulk_write(usb_dev_handle* dev, int ep, const char* bytes, int size, int timeout)
{
    Guard guard(SimMutex());
    const std::span<const uint8_t> offered(reinterpret_cast<const uint8_t*>(bytes), size < 0 ? 0 : size);
    const AttemptResult attempt = Model().WriteAttempt(dev->client, offered);
    const int result = attempt.completes ? attempt.result : Hang("usb_bulk_write", ep, size, timeout, attempt, guard);
    if (result < 0)
        Failure("usb_bulk_write", result);
    if (Recording())
        Record(Format("usb_bulk_write 0x%02x %d %d -> %d ", ep, size, timeout, result) + Hex(offered));
    return result;
}

int usb_bulk_read(usb_dev_handle* dev, int ep, char* bytes, int size, int timeout)
{
    Guard guard(SimMutex());
    const AttemptResult attempt
        = Model().ReadAttempt(dev->client, std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes), size < 0 ? 0 : size));
    const int result = attempt.completes ? attempt.result : Hang("usb_bulk_read", ep, size, timeout, attempt, guard);
    if (result < 0)
        Failure("usb_bulk_read", result);
    if (Recording())
        Record(Format("usb_bulk_read 0x%02x %d %d -> %d", ep, size, timeout, result));
    return result;
}

char* usb_strerror(void)
{
    Guard guard(SimMutex());
    return TheState().lastError.data();
}

// Every access() of the process passes here: the lock and the model only for a splicer's node.
int access(const char* path, int mode)
{
    static const auto next = reinterpret_cast<int (*)(const char*, int)>(dlsym(RTLD_NEXT, "access"));
    if (!path || std::strncmp(path, kNodeFolder, sizeof kNodeFolder - 1) != 0)
        return next(path, mode);
    Guard guard(SimMutex());
    const std::optional<size_t> device = NodeDevice(path);
    if (!device) {
        errno = ENOENT;
        return -1;
    }
    if ((mode & W_OK) && !Model().NodeWritable(*device)) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

// The device's serial attribute is read by open(2) and read(2), as a program reads sysfs.
int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    static const auto next = reinterpret_cast<OpenCall>(dlsym(RTLD_NEXT, "open"));
    const int file = OpenFile(next, path, flags, arguments);
    va_end(arguments);
    return file;
}

// The same call under its large-file name, which glibc makes an alias of open on 64-bit machines.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

ssize_t readlink(const char* path, char* buffer, size_t size)
{
    static const auto next = reinterpret_cast<ssize_t (*)(const char*, char*, size_t)>(dlsym(RTLD_NEXT, "readlink"));
    if (!path || std::strncmp(path, kDeviceLinks, sizeof kDeviceLinks - 1) != 0)
        return next(path, buffer, size);
    Guard guard(SimMutex());
    const std::optional<std::string> target = DeviceLinkTarget(path);
    if (!target) {
        errno = ENOENT;
        return -1;
    }
    // As readlink(2): no terminating NUL, cut to the buffer.
    const size_t length = std::min(size, target->size());
    std::memcpy(buffer, target->data(), length);
    return ssize_t(length);
}

}  // extern "C"
