// SPDX-License-Identifier: Apache-2.0
// A program linked to the real libusb 0.1 that looks at every splicer (4711:2221) on the buses,
// the way a listing of a bench of splicers does. Run with the simulated splicer preloaded or
// under the emulated one. Each argument is a step:
//   scan                 scan the buses; prints "scan N", N the splicers found
//   scan-until N MS      scan every 50 ms until exactly N splicers show or MS pass; prints "scan N"
//   claim                each splicer: open, claim and release interface 0, close; prints
//                        "BBB:DDD ok", "BBB:DDD open null: ERROR" or "BBB:DDD claim RESULT: ERROR"
//   write COUNT SIZE HH  each splicer: open, claim, COUNT writes of SIZE bytes of 0xHH to 0x02;
//                        prints "BBB:DDD write RESULT..."
//   open                 each splicer: open and claim interface 0 and keep it open whatever the
//                        claim answers, as Tarvel does; prints "BBB:DDD claim RESULT"
//   send COUNT SIZE HH   COUNT writes on each splicer kept open; prints "BBB:DDD write RESULT..."
//   close                each splicer kept open: release interface 0, close; prints
//                        "BBB:DDD release RESULT"
//   wait-file PATH       waits until PATH exists
//   child STEP...        runs this program again, as tarvel-cli update --all does, with the steps
//                        that follow and this environment, and ends with its status
// Splicers come in address order; ERROR is usb_strerror's text.

#include <usb.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Splicer {
    std::string address;  // "BBB:DDD"
    struct usb_device* device;
};

std::vector<Splicer> Scan()
{
    usb_find_busses();
    usb_find_devices();
    std::vector<Splicer> splicers;
    for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
        for (struct usb_device* device = bus->devices; device; device = device->next)
            if (device->descriptor.idVendor == 0x4711 && device->descriptor.idProduct == 0x2221)
                splicers.push_back({std::string(bus->dirname) + ":" + device->filename, device});
    std::sort(
        splicers.begin(), splicers.end(), [](const Splicer& a, const Splicer& b) { return a.address < b.address; });
    return splicers;
}

// An open handle with interface 0 claimed, or null after printing why not.
usb_dev_handle* OpenAndClaim(const Splicer& splicer)
{
    usb_dev_handle* handle = usb_open(splicer.device);
    if (!handle) {
        std::printf("%s open null: %s\n", splicer.address.c_str(), usb_strerror());
        return nullptr;
    }
    if (const int claimed = usb_claim_interface(handle, 0); claimed < 0) {
        std::printf("%s claim %d: %s\n", splicer.address.c_str(), claimed, usb_strerror());
        usb_close(handle);
        return nullptr;
    }
    return handle;
}

int Count(const char* text) { return std::atoi(text); }

std::string Writes(usb_dev_handle* handle, int count, const std::vector<char>& block)
{
    std::string results;
    for (int n = 0; n < count; ++n)
        results += " " + std::to_string(usb_bulk_write(handle, 0x02, block.data(), int(block.size()), 1000));
    return results;
}

}  // namespace

int main(int argc, char** argv)
{
    usb_init();
    std::vector<Splicer> splicers;
    std::vector<std::pair<std::string, usb_dev_handle*>> kept;  // by "open", for "send" and "close"
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "scan") {
            splicers = Scan();
            std::printf("scan %zu\n", splicers.size());
        } else if (step == "scan-until" && i + 2 < argc) {
            const size_t wanted = size_t(Count(argv[i + 1]));
            const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(Count(argv[i + 2]));
            i += 2;
            while ((splicers = Scan()).size() != wanted && std::chrono::steady_clock::now() < due)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::printf("scan %zu\n", splicers.size());
        } else if (step == "claim") {
            for (const Splicer& splicer : splicers) {
                if (usb_dev_handle* handle = OpenAndClaim(splicer)) {
                    usb_release_interface(handle, 0);
                    usb_close(handle);
                    std::printf("%s ok\n", splicer.address.c_str());
                }
            }
        } else if (step == "write" && i + 3 < argc) {
            const int count = Count(argv[i + 1]);
            std::vector<char> block(size_t(Count(argv[i + 2])), char(std::strtol(argv[i + 3], nullptr, 16)));
            i += 3;
            for (const Splicer& splicer : splicers) {
                usb_dev_handle* handle = OpenAndClaim(splicer);
                if (!handle)
                    continue;
                const std::string results = Writes(handle, count, block);
                usb_release_interface(handle, 0);
                usb_close(handle);
                std::printf("%s write%s\n", splicer.address.c_str(), results.c_str());
            }
        } else if (step == "open") {
            for (const Splicer& splicer : splicers) {
                usb_dev_handle* handle = usb_open(splicer.device);
                if (!handle) {
                    std::printf("%s open null: %s\n", splicer.address.c_str(), usb_strerror());
                    continue;
                }
                std::printf("%s claim %d\n", splicer.address.c_str(), usb_claim_interface(handle, 0));
                kept.emplace_back(splicer.address, handle);
            }
        } else if (step == "send" && i + 3 < argc) {
            const int count = Count(argv[i + 1]);
            std::vector<char> block(size_t(Count(argv[i + 2])), char(std::strtol(argv[i + 3], nullptr, 16)));
            i += 3;
            for (const auto& [address, handle] : kept)
                std::printf("%s write%s\n", address.c_str(), Writes(handle, count, block).c_str());
        } else if (step == "close") {
            for (const auto& [address, handle] : kept) {
                std::printf("%s release %d\n", address.c_str(), usb_release_interface(handle, 0));
                usb_close(handle);
            }
            kept.clear();
        } else if (step == "wait-file" && i + 1 < argc) {
            const std::filesystem::path path = argv[++i];
            while (!std::filesystem::exists(path))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (step == "child") {
            std::vector<char*> steps(argv + i, argv + argc + 1);  // "child" stands for the program's name
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::execv("/proc/self/exe", steps.data());
                ::_exit(127);
            }
            int status = 0;
            if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
                return 1;
            return WEXITSTATUS(status);
        } else {
            std::fprintf(stderr, "bus_probe: bad step '%s'\n", step.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
