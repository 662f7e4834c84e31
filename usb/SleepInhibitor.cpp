// SPDX-License-Identifier: Apache-2.0
#include "usb/SleepInhibitor.h"

#include <systemd/sd-bus.h>

#include "usb/LoadedFunction.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>

namespace {

// Long enough for a busy logind, short enough that no one waits on a bus that hangs.
constexpr std::chrono::seconds kBusPatience(2);

// sd-bus, loaded when the first lock is asked for (see LoadedFunction.h).
struct SdBus {
    decltype(&sd_bus_open_system) openSystem = nullptr;
    decltype(&sd_bus_close_unref) closeUnref = nullptr;
    decltype(&sd_bus_message_new_method_call) newMethodCall = nullptr;
    decltype(&sd_bus_message_append) append = nullptr;
    decltype(&sd_bus_message_unref) unrefMessage = nullptr;
    decltype(&sd_bus_call_async) callAsync = nullptr;
    decltype(&sd_bus_slot_unref) unrefSlot = nullptr;
    decltype(&sd_bus_process) process = nullptr;
    decltype(&sd_bus_wait) wait = nullptr;
    decltype(&sd_bus_message_get_error) error = nullptr;
    decltype(&sd_bus_message_read) read = nullptr;

    // Null where the library or one of its functions is missing. Loaded once and kept.
    static const SdBus* Load()
    {
        static const SdBus* const loaded = LoadFunctions<SdBus>("libsystemd.so.0", [](void* library, SdBus& bus) {
            return FindFunction(library, bus.openSystem, "sd_bus_open_system")
                && FindFunction(library, bus.closeUnref, "sd_bus_close_unref")
                && FindFunction(library, bus.newMethodCall, "sd_bus_message_new_method_call")
                && FindFunction(library, bus.append, "sd_bus_message_append")
                && FindFunction(library, bus.unrefMessage, "sd_bus_message_unref")
                && FindFunction(library, bus.callAsync, "sd_bus_call_async")
                && FindFunction(library, bus.unrefSlot, "sd_bus_slot_unref")
                && FindFunction(library, bus.process, "sd_bus_process")
                && FindFunction(library, bus.wait, "sd_bus_wait")
                && FindFunction(library, bus.error, "sd_bus_message_get_error")
                && FindFunction(library, bus.read, "sd_bus_message_read");
        });
        return loaded;
    }
};

// `what` failed with `result`, a negative errno.
std::string Failed(const char* what, int result) { return std::string(what) + ": " + std::strerror(-result); }

// What logind answered to Inhibit.
struct InhibitAnswer {
    const SdBus* sd = nullptr;
    bool came = false;
    Descriptor lock;
    std::string refusal;
};

int TakeAnswer(sd_bus_message* reply, void* userdata, sd_bus_error*)
{
    auto& answer = *static_cast<InhibitAnswer*>(userdata);
    answer.came = true;
    if (const sd_bus_error* error = answer.sd->error(reply)) {
        answer.refusal = error->message && *error->message ? error->message : error->name;
        return 0;
    }
    // The descriptor belongs to the reply, which goes: the lock keeps a copy of its own.
    int fd = -1;
    if (const int read = answer.sd->read(reply, "h", &fd); read < 0)
        answer.refusal = Failed("logind's answer holds no descriptor", read);
    else if (answer.lock = Descriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); !answer.lock.valid())
        answer.refusal = Failed("logind's descriptor cannot be kept", -errno);
    return 0;
}

}  // namespace

SleepInhibitor::SleepInhibitor(const std::string& why)
{
    const SdBus* sd = SdBus::Load();
    if (!sd) {
        m_refusal = "libsystemd.so.0 cannot be loaded";
        return;
    }
    sd_bus* bus = nullptr;
    if (const int opened = sd->openSystem(&bus); opened < 0) {
        m_refusal = Failed("no system bus", opened);
        return;
    }
    sd_bus_message* call = nullptr;
    sd_bus_slot* slot = nullptr;
    InhibitAnswer answer;
    answer.sd = sd;
    const uint64_t patience = std::chrono::microseconds(kBusPatience).count();
    int result = sd->newMethodCall(
        bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit");
    if (result >= 0)
        result = sd->append(call, "ssss", kSleepLockWhat, kSleepLockWho, why.c_str(), kSleepLockMode);
    if (result >= 0)
        result = sd->callAsync(bus, &slot, call, TakeAnswer, &answer, patience);
    // The call's own time-out ends a logind that does not answer; the deadline here ends a bus
    // that never lets the call out (a connection that is not let in, say).
    const auto deadline = std::chrono::steady_clock::now() + kBusPatience + std::chrono::milliseconds(500);
    while (result >= 0 && !answer.came) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= decltype(left)::zero()) {
            result = -ETIMEDOUT;
            break;
        }
        if ((result = sd->process(bus, nullptr)) != 0)
            continue;
        result = sd->wait(bus, uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
        // A stop signal is the transfer's to answer, not the call's.
        if (result == -EINTR)
            result = 0;
    }
    if (result < 0)
        answer.refusal = Failed("the call to logind failed", result);
    m_lock = std::move(answer.lock);
    m_refusal = std::move(answer.refusal);
    sd->unrefSlot(slot);
    sd->unrefMessage(call);
    sd->closeUnref(bus);
}
