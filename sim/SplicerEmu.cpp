// SPDX-License-Identifier: Apache-2.0
// tarvel-splicer-emu: runs a command against emulated splicers that the real libusb finds under
// /dev/bus/usb, the way umockdev-run runs one against recorded devices.

#include "sim/Text.h"
#include "sim/UsbfsSplicer.h"

#include <umockdev.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

// As env(1) and timeout(1): 125 the emulator itself failed, 126/127 the command could not run.
constexpr int kEmulatorFailed = 125;
constexpr int kCannotRun = 126;
// Chosen for ENOENT alone; every other exec error, such as EACCES on a file without execute
// permission, ends as 126.
constexpr int kNotFound = 127;

constexpr char kUsage[]
    = "Usage: tarvel-splicer-emu [OPTION...] [--] COMMAND [ARGUMENT...]\n"
      "\n"
      "Runs COMMAND against emulated splicers (USB 4711:2221): the real libusb finds them under\n"
      "/dev/bus/usb and talks to them through umockdev's preload library. COMMAND must be\n"
      "dynamically linked. Exits with COMMAND's status (128+N when signal N ends it); 125 when\n"
      "the emulation cannot start (e.g. TMPDIR is no folder it can write), 126/127 when COMMAND\n"
      "cannot run.\n"
      "\n"
      "Devices (default: one splicer, /dev/bus/usb/001/002)\n"
      "  --no-device               no USB device at all\n"
      "  --two-splicers            two splicers on bus 001: 001/002 and 001/003\n"
      "  --splicers N              N splicers on bus 001: 001/002, 001/003, ...\n"
      "  --devices LIST            devices as VVVV:PPPP (hexadecimal); ',' between devices on a bus,\n"
      "                            ';' between buses; those of bus B there from the start are B/002,\n"
      "                            B/003, ... in list order. A device's own failures follow it, each\n"
      "                            after '@' (see --device-fail), e.g. 4711:2221,4711:2221@claim=EBUSY;\n"
      "                            and so do who it is and what happens to it: @serial=TEXT (its\n"
      "                            serial string; default none), @port=BUS-PORT[.PORT...] on its own\n"
      "                            bus (its sysfs folder's name; default BUS-N for the Nth device of\n"
      "                            its bus), @plug=MS (plugged in MS milliseconds after COMMAND\n"
      "                            starts, at the next device number of its bus), @replug=MS (pulled\n"
      "                            out MS milliseconds after COMMAND starts and plugged back at once:\n"
      "                            a new device number, the same serial and port), @unplug=MS (pulled\n"
      "                            out for good MS milliseconds after COMMAND starts, as by\n"
      "                            --vanish-after), in that order when a device has more than one,\n"
      "                            e.g. 4711:2221@serial=SN-B7@port=1-1.4@plug=500@unplug=3000. A\n"
      "                            replug after a while is two entries with the same serial and\n"
      "                            port: 4711:2221@serial=SN-B7@port=1-1@unplug=1000,\n"
      "                            4711:2221@serial=SN-B7@port=1-1@plug=3000\n"
      "  --appear-after MS         the device nodes appear MS milliseconds after COMMAND starts;\n"
      "                            until then /dev/bus/usb holds only the buses' empty folders (a\n"
      "                            device with @plug comes at the later of the two)\n"
      "  --vanish-after MS         every device is unplugged MS milliseconds after COMMAND starts:\n"
      "                            its node leaves /dev/bus/usb, and every request of a program\n"
      "                            that still has it open fails with ENODEV (a device with @unplug\n"
      "                            goes at the earlier of the two)\n"
      "  --vanish-after-transfers K\n"
      "                            each device is unplugged, as above, once it has completed K\n"
      "                            transfers (reads and writes, of every program): the next fails\n"
      "\n"
      "What the splicer does\n"
      "  --frame FILE              the 307200-byte frame it delivers on 0x82 (default: a test pattern)\n"
      "  --latency-us N            each transfer takes N microseconds (default 0); one thread answers\n"
      "                            every node, so the transfers of several devices take turns\n"
      "\n"
      "Failures. Transfer K is the one that follows K successful transfers in that direction since\n"
      "the device was opened: an update's header block is write 0, a frame's first block read 0.\n"
      "Each attempt of a transfer is one URB; the program's retries are further attempts.\n"
      "  --fail-write K:N[:ERRNO]  the first N attempts of write K fail with ERRNO: EIO (default),\n"
      "                            EPIPE (endpoint stalled), ENODEV (unplugged: give N of 50 or more\n"
      "                            for a device that stays away), EACCES, EPERM, EPROTO, ...;\n"
      "                            short=BYTES: each attempt moves only BYTES bytes and says so\n"
      "  --fail-read K:N[:ERRNO]   the same for reads from 0x82\n"
      "  --hang-write K[:N]        the first N attempts (default 1) of write K never complete:\n"
      "                            libusb waits for the transfer's time-out, then discards it\n"
      "                            (Tarvel waits 50 s for a data block, 500 s for the others)\n"
      "  --hang-read K[:N]         the same for reads\n"
      "  --fail-config             setting the configuration fails (EIO)\n"
      "  --fail-claim              claiming interface 0 fails (EIO)\n"
      "  --no-access               as a node the user may only read: configuration, claim and\n"
      "                            every transfer fail with EACCES\n"
      "\n"
      "Failures of one device (BBB/DDD as in /dev/bus/usb/BBB/DDD); the options above apply to all\n"
      "  --device-fail BBB/DDD:FAILURE\n"
      "                            FAILURE is claim=ERRNO (claiming interface 0 fails: EACCES as\n"
      "                            for want of access rights, EBUSY as when another program holds\n"
      "                            it), config=ERRNO, write=K:N[:HOW] or read=K:N[:HOW]\n"
      "                            (HOW as in --fail-write, or hang as --hang-write)\n"
      "  --claim-held BBB/DDD      another program holds interface 0: the claim and every\n"
      "                            transfer fail with EBUSY\n"
      "\n"
      "Claims are kept as the kernel keeps them. Interface 0 belongs to one open of the node at a\n"
      "time, from its claim (or first transfer) until its release or the node's close, which the\n"
      "end of the program does too: meanwhile the claims and transfers of other opens, in this\n"
      "program or another one under the emulator, fail with EBUSY. After a claim refused with\n"
      "EACCES or EPERM every transfer of that open fails the same way.\n"
      "\n"
      "What the splicer saw (files are appended to, a line at a time)\n"
      "  --record FILE             a line per transfer accepted on 0x02: \"BBB/DDD LENGTH HEX\"\n"
      "  --log FILE                a line per usbfs request answered, e.g.\n"
      "                            \"001/002 SUBMITURB 0x02 64 -> -1 ENODEV\"; polls that find no\n"
      "                            completed transfer are left out\n"
      "\n"
      "  -h, --help                this text\n"
      "\n"
      "Examples: tarvel-splicer-emu --record sent.txt --fail-write 100:50:ENODEV -- tarvel-cli update fw.bin\n"
      "          tarvel-splicer-emu --splicers 3 --claim-held 001/003 --appear-after 2000 -- PROGRAM\n";

// What Parse collects, mostly as raw text: BuildModel turns it into the model and reports bad
// values. An empty string stands for an option that was not given. A repeated option replaces its
// earlier value, except that the two failure lists grow.
struct Options {
    // Unset and empty differ: unset reaches ApplyEnvironment as a null pointer, while the empty
    // string is the empty list that --no-device asks for.
    std::optional<std::string> devices;  // in TARVEL_SIM_DEVICES form
    std::vector<std::string> failures;  // TARVEL_SIM_FAIL entries
    // Kept apart from the failures for all devices because a name can be resolved only once the
    // model has its buses.
    std::vector<std::pair<std::string, std::string>> deviceFailures;  // BBB/DDD and its failure
    std::string frame;
    std::string latencyUs;
    std::string appearMs;
    std::string vanishMs;
    std::string vanishTransfers;
    std::string record;
    std::string log;
    // Points into argv and ends with a null pointer, as exec requires.
    std::vector<char*> command;
};

// Runs only before the testbed and the command exist, so leaving through exit strands neither a
// folder nor a child. The status is 125, so a caller can tell a bad emulator option from most
// results of the command.
[[noreturn]] void Usage(const std::string& message)
{
    std::fprintf(stderr, "tarvel-splicer-emu: %s (see tarvel-splicer-emu --help)\n", message.c_str());
    std::exit(kEmulatorFailed);
}

// Splits at every colon and keeps empty fields: "100:50:EIO" gives three, "3:" gives "3" and "",
// and an empty value gives one empty field. The result therefore has at least one element, which
// FailureEntry relies on when it reads fields[0].
std::vector<std::string> Fields(const std::string& value)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t colon; (colon = value.find(':', start)) != std::string::npos; start = colon + 1)
        fields.push_back(value.substr(start, colon - start));
    fields.push_back(value.substr(start));
    return fields;
}

// --fail-write K:N[:ERRNO] and --hang-write K[:N] as the model's failure entries.
std::string FailureEntry(const std::string& option, const std::string& value)
{
    // The option's name carries both facts: its ending gives the direction, its beginning whether
    // the attempts hang or fail.
    const bool write = option.ends_with("write");
    const std::vector<std::string> fields = Fields(value);
    const std::string direction = write ? "write:" : "read:";
    if (option.starts_with("--hang")) {
        if (fields.size() > 2)
            Usage(option + " takes K[:N], not '" + value + "'");
        // The count defaults to one attempt: "--hang-write 2" becomes "write:2:1:hang" and
        // "--hang-read 2:3" becomes "read:2:3:hang". Only the number of fields is checked here,
        // not what they contain.
        return direction + fields[0] + ":" + (fields.size() == 2 ? fields[1] : "1") + ":hang";
    }
    if (fields.size() < 2 || fields.size() > 3)
        Usage(option + " takes K:N[:ERRNO], not '" + value + "'");
    // The value already has the entry's form, so "--fail-write 100:50:ENODEV" only gains its
    // direction: "write:100:50:ENODEV".
    return direction + value;
}

// Reads the emulator's own options up to "--" or the first argument without a leading dash, and
// leaves the rest untouched as the command. Stopping there matters: the command's own options,
// even ones spelled like the emulator's, must not be taken here.
Options Parse(int argc, char** argv)
{
    Options options;
    int i = 1;
    // Moves the shared index onto the value, and the loop's own increment then steps past it. The
    // next argument is taken whatever it looks like, even when it starts with a dash.
    const auto value = [&](const std::string& option) -> std::string {
        if (i + 1 >= argc)
            Usage(option + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (!option.starts_with("-"))
            break;  // the command, given without "--"
        if (option == "-h" || option == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (option == "--no-device") {
            options.devices = "";
        } else if (option == "--two-splicers") {
            options.devices = "4711:2221,4711:2221";
        } else if (option == "--splicers") {
            const std::string count = value(option);
            // Two digits at most, so std::stoi below can neither throw nor overflow. 0 is accepted
            // and gives the same empty list as --no-device.
            if (count.empty() || count.size() > 2 || count.find_first_not_of("0123456789") != std::string::npos)
                Usage("--splicers takes a number of splicers, not '" + count + "'");
            std::string devices;
            for (int n = std::stoi(count); n > 0; --n)
                devices += devices.empty() ? "4711:2221" : ",4711:2221";
            options.devices = devices;
        } else if (option == "--devices") {
            options.devices = value(option);
        } else if (option == "--appear-after") {
            options.appearMs = value(option);
        } else if (option == "--vanish-after") {
            options.vanishMs = value(option);
        } else if (option == "--vanish-after-transfers") {
            options.vanishTransfers = value(option);
        } else if (option == "--device-fail") {
            const std::string given = value(option);
            // Only the first colon separates, since the failure may have its own:
            // "001/003:write=2:1:hang" splits into "001/003" and "write=2:1:hang".
            const size_t colon = given.find(':');
            if (colon == std::string::npos)
                Usage("--device-fail takes BBB/DDD:FAILURE, not '" + given + "'");
            options.deviceFailures.emplace_back(given.substr(0, colon), given.substr(colon + 1));
        } else if (option == "--claim-held") {
            // Shorthand for --device-fail BBB/DDD:claim=EBUSY; the name is checked later, by
            // Device.
            options.deviceFailures.emplace_back(value(option), "claim=EBUSY");
        } else if (option == "--frame") {
            options.frame = value(option);
        } else if (option == "--latency-us") {
            options.latencyUs = value(option);
        } else if (option == "--fail-write" || option == "--fail-read" || option == "--hang-write"
            || option == "--hang-read") {
            options.failures.push_back(FailureEntry(option, value(option)));
        } else if (option == "--fail-config") {
            options.failures.push_back("config");
        } else if (option == "--fail-claim") {
            options.failures.push_back("claim");
        } else if (option == "--no-access") {
            // 4294967295 is the largest 32-bit count. Transfer 0 of each direction fails that many
            // times, and as no transfer succeeds before it, no later one is reached.
            for (const char* entry : {"config", "claim", "eacces", "write:0:4294967295", "read:0:4294967295"})
                options.failures.push_back(entry);
        } else if (option == "--record") {
            options.record = value(option);
        } else if (option == "--log") {
            options.log = value(option);
        } else {
            Usage("unknown option '" + option + "'");
        }
    }
    // Also true when there are no arguments at all or only options, with or without "--".
    if (i >= argc)
        Usage("no COMMAND after --");
    options.command.assign(argv + i, argv + argc);
    options.command.push_back(nullptr);
    return options;
}

// The device that /dev/bus/usb/BBB/DDD shows when it is plugged in, named "BBB/DDD".
sim::DeviceEntry& Device(sim::SplicerModel& model, const std::string& name)
{
    // The trailing %c catches leftovers: "001/0022" fills three fields instead of two. The length
    // check refuses unpadded names such as "1/2", which would otherwise match.
    unsigned bus = 0;
    unsigned device = 0;
    char end = 0;
    if (std::sscanf(name.c_str(), "%3u/%3u%c", &bus, &device, &end) != 2 || name.size() != 7)
        Usage("'" + name + "' is not BBB/DDD, e.g. 001/002");
    // Bus numbers start at 1; a 0 let through would wrap around in the index busses[bus - 1]
    // below.
    if (bus < 1 || bus > model.busses.size())
        Usage("there is no device " + name);
    // The numbers form one list over all buses, in which this bus's devices start at `first`. With
    // two devices on bus 1 and one on bus 2, "002/002" is looked for from index 2. The number is
    // compared rather than computed from the place, because a device plugged in later takes the
    // next number of its bus. The result refers into the model, so the caller changes the device
    // itself.
    const std::vector<sim::DeviceNumbers> numbers = sim::NumbersAsPlugged(model.busses);
    const size_t first = model.FirstOfBus(bus);
    for (size_t place = 0; place < model.busses[bus - 1].size(); ++place)
        if (numbers[first + place].plugged == int(device))
            return model.busses[bus - 1][place];
    Usage("there is no device " + name);
}

// Works in a fixed order: the options for all devices first, as they create the device list, then
// the failures of single devices, which need that list, and last the checks for settings that the
// parser takes but device nodes cannot reproduce. Bad input ends the process through Usage, so a
// returned model has passed them all.
sim::SplicerModel BuildModel(const Options& options)
{
    sim::SplicerModel model;
    std::string failures;
    // Joined with commas into one list: --fail-config with --hang-read 0 gives
    // "config,read:0:1:hang".
    for (const std::string& entry : options.failures)
        failures += (failures.empty() ? "" : ",") + entry;
    try {
        sim::ApplyEnvironment(model,
            {options.devices ? options.devices->c_str() : nullptr, failures.c_str(), options.frame.c_str(),
                options.latencyUs.c_str(), options.appearMs.c_str(), options.vanishMs.c_str(),
                options.vanishTransfers.c_str()});
        for (const auto& [name, failure] : options.deviceFailures)
            sim::AddDeviceItem(Device(model, name), std::stoi(name.substr(0, 3)), failure);
    } catch (const std::invalid_argument& error) {
        Usage(error.what());
    }
    for (const auto& bus : model.busses)
        for (const sim::DeviceEntry& device : bus)
            if (!device.openable)
                Usage("a device whose open fails ('!') exists only for the libusb replacement: libusb 0.1 "
                      "reads every node while it lists the devices");
    // True when an entry has a time at which its hang ends by itself. Such entries can sit in the
    // model's own lists or in a single device's, so both are searched below.
    const auto endsEarly = [](const std::vector<sim::TransferFailure>& failures) {
        return std::any_of(failures.begin(), failures.end(), [](const auto& failure) { return failure.hangFor; });
    };
    bool hangEndsEarly = endsEarly(model.writeFailures) || endsEarly(model.readFailures);
    for (const auto& bus : model.busses)
        for (const sim::DeviceEntry& device : bus)
            hangEndsEarly = hangEndsEarly || endsEarly(device.writeFailures) || endsEarly(device.readFailures);
    for (const auto& bus : model.busses)
        for (const sim::DeviceEntry& device : bus)
            if (device.replugAfter && *device.replugAfter <= model.appearAfter)
                Usage("a device is replugged (replug=MS) only after it has appeared (--appear-after)");
    if (hangEndsEarly)
        Usage("hang=MS exists only for the libusb replacement: libusb 0.1 waits for its own time-out on a "
              "usbfs node whatever the node answers meanwhile (use hang)");
    return model;
}

// Null stands for a journal nobody asked for, and main skips it when closing. Append mode lets
// several runs add to one file.
FILE* OpenJournal(const std::string& path)
{
    if (path.empty())
        return nullptr;
    FILE* file = std::fopen(path.c_str(), "a");
    if (!file) {
        std::fprintf(stderr, "tarvel-splicer-emu: cannot append to '%s': %s\n", path.c_str(), std::strerror(errno));
        std::exit(kEmulatorFailed);
    }
    // Line buffering hands each line to the system as soon as it is complete, so the file can be
    // read while the command still runs.
    setvbuf(file, nullptr, _IOLBF, 0);
    return file;
}

// umockdev's sockets live in the testbed under TMPDIR, and a socket path must fit 108 bytes.
// Returns the TMPDIR the command is to see.
std::optional<std::string> ShortenTmpdir()
{
    const char* tmpdir = std::getenv("TMPDIR");
    // 48 bytes leave 60 of the 108 for the rest of the socket's path. A value of 48 is kept and
    // one of 49 replaced. An empty result means that the environment was left alone, also when
    // TMPDIR is not set.
    if (!tmpdir || std::strlen(tmpdir) <= 48)
        return std::nullopt;
    // Copied before setenv, which may invalidate the string that getenv returned.
    std::string given = tmpdir;
    setenv("TMPDIR", "/tmp", 1);
    return given;
}

// The command's environment: this one, umockdev's preload library in front (see
// RunUnderUmockdevPreload) so its device nodes are the emulated splicers, and the TMPDIR the user
// gave, which only the emulator's own testbed had to avoid.
std::vector<std::string> CommandEnvironment(const std::optional<std::string>& tmpdir)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        // The emulator's own TMPDIR=/tmp is dropped, so that the value added after the loop is the
        // only TMPDIR entry.
        if (!(tmpdir && variable.starts_with("TMPDIR=")))
            environment.push_back(variable);
    }
    if (tmpdir)
        environment.push_back("TMPDIR=" + *tmpdir);
    return environment;
}

constexpr char kUmockdevPreload[] = "libumockdev-preload.so.0";

// umockdev tells a plug to the command's udev monitors through libudev in this process, which
// finds the testbed's devices only under its preload library, as the command does: the emulator
// runs itself again under it, and the command inherits it. Returns only on failure.
void RunUnderUmockdevPreload(char** argv)
{
    // A library the user preloads stays, behind umockdev's: "libfoo.so" becomes
    // "libumockdev-preload.so.0:libfoo.so". The front position is also the mark by which
    // UnderUmockdevPreload knows the second run.
    const char* preloaded = std::getenv("LD_PRELOAD");
    std::string preload = kUmockdevPreload;
    if (preloaded && *preloaded)
        preload += std::string(":") + preloaded;
    // Must come before execv, which passes on the current environment. /proc/self/exe names this
    // very program, however argv[0] was spelled or found.
    setenv("LD_PRELOAD", preload.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "tarvel-splicer-emu: cannot run again under %s: %s\n", kUmockdevPreload, std::strerror(errno));
}

// Tells the second run from the first. It must accept exactly what RunUnderUmockdevPreload writes,
// or the program would run itself again without end.
bool UnderUmockdevPreload()
{
    const char* preloaded = std::getenv("LD_PRELOAD");
    return preloaded && std::string_view(preloaded).starts_with(kUmockdevPreload);
}

// Global because a signal handler gets no other context. It is 0 until StartCommand forks, -1 if
// the fork fails, and otherwise the command's process id.
pid_t g_child = 0;

// Passes the signal on and lets the emulator live, so that it can still answer the nodes and
// report how the command ended. The test for a positive id matters: kill with 0 would reach the
// emulator's whole process group, and with -1 every process it may signal.
void Forward(int signal)
{
    if (g_child > 0)
        kill(g_child, signal);
}

// Starts COMMAND; returns false when it cannot be forked.
bool StartCommand(std::vector<char*>& command, std::vector<std::string>& environment)
{
    // Pointers into the caller's strings, built before the fork because the child must not
    // allocate memory. `environment` must stay unchanged until the child has called exec.
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    // Ctrl-C reaches the whole foreground group already; the command decides what it means.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    // Noted before the fork, so that the child can tell whether its parent is still the emulator.
    const pid_t parent = getpid();
    // Made before the fork: the child may only make async-signal-safe calls before exec.
    const std::string cannotRun = std::string("tarvel-splicer-emu: cannot run '") + command[0] + "': ";
    g_child = fork();
    if (g_child < 0) {
        std::perror("tarvel-splicer-emu: fork");
        return false;
    }
    if (g_child == 0) {
        // An ignored signal stays ignored across exec; without these two resets the command could
        // not be stopped with Ctrl-C unless it set its own handling.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGQUIT, SIG_DFL);
        // Without the emulator the node answers nothing: the command must not outlive it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl. If the emulator ended
        // between fork and prctl, the child already has another parent and leaves here.
        if (getppid() != parent)
            _exit(kEmulatorFailed);
        execvpe(command[0], command.data(), envp.data());
        // Saved at once, since the writes below may change errno.
        const int error = errno;
        // Used instead of strerror, which may allocate or translate. It returns null for an
        // unknown error number, hence the fallback text.
        const char* reason = strerrordesc_np(error);
        for (const char* part : {cannotRun.c_str(), reason ? reason : "error", "\n"})
            if (::write(STDERR_FILENO, part, std::strlen(part)) < 0)
                break;
        // _exit skips the exit handlers and the stdio buffers copied from the emulator, whose
        // contents would otherwise be written twice.
        _exit(error == ENOENT ? kNotFound : kCannotRun);
    }
    // Set after the fork, in the emulator only, when g_child holds the id to forward to. A SIGTERM
    // that ends the emulator earlier still reaches the child through its death signal.
    for (const int signal : {SIGTERM, SIGHUP})
        std::signal(signal, Forward);
    return true;
}

// COMMAND's exit status as the emulator's; `wait` false only looks whether it has ended.
std::optional<int> CommandStatus(bool wait)
{
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(g_child, &status, wait ? 0 : WNOHANG);
        if (ended == 0)
            return std::nullopt;
        // A command that returns 3 gives 3; one ended by SIGSEGV, signal 11, gives 128 + 11 = 139.
        // Stopped children are not reported without WUNTRACED, so a child that did not exit was
        // ended by a signal.
        if (ended > 0)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // A forwarded signal may interrupt the wait; that is no failure, so the loop waits again.
        if (errno != EINTR) {
            std::perror("tarvel-splicer-emu: waitpid");
            return kEmulatorFailed;
        }
    }
}

// umockdev ends the process with a trap when it cannot make the testbed's folder: say so first.
bool CanMakeTestbedFolder()
{
    // Tries what the testbed will need: it makes a folder in the same place and removes it at
    // once. mkdtemp replaces the X's in the string itself, so `folder` then holds the name to
    // remove.
    const std::string base = g_get_tmp_dir();
    std::string folder = base + "/tarvel-splicer-emu-XXXXXX";
    if (!mkdtemp(folder.data())) {
        std::fprintf(stderr, "tarvel-splicer-emu: cannot make the emulated devices' folder in '%s' (TMPDIR): %s\n",
            base.c_str(), std::strerror(errno));
        return false;
    }
    rmdir(folder.c_str());
    return true;
}

// Waits until `due` unless COMMAND ends first; then its status.
std::optional<int> CommandStatusUntil(std::chrono::steady_clock::time_point due)
{
    // Polls, because the wait has to end at whichever comes first, the command's end or the time.
    // The sleep is cut to what is left: 12 ms before `due` it sleeps 5, 5 and about 2 ms. The
    // status is looked at before the clock, so even a time already past gets one look.
    std::optional<int> status;
    while (!(status = CommandStatus(false)) && std::chrono::steady_clock::now() < due)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(5), due - std::chrono::steady_clock::now()));
    return status;
}

}  // namespace

// Runs twice for one call. The first run only parses, which answers --help and bad options at
// once, and then replaces itself with the second, which parses the same arguments and does the
// work.
int main(int argc, char** argv)
{
    Options options = Parse(argc, argv);
    if (!UnderUmockdevPreload()) {
        RunUnderUmockdevPreload(argv);
        return kEmulatorFailed;
    }
    const sim::SplicerModel model = BuildModel(options);
    // Opened only in the second run and before TMPDIR is changed, so a journal that cannot be
    // opened ends the program before any testbed exists.
    const sim::EmulatorJournal journal{OpenJournal(options.record), OpenJournal(options.log)};

    // Has to precede both the trial folder and the testbed, which are made under TMPDIR.
    const std::optional<std::string> givenTmpdir = ShortenTmpdir();
    if (!CanMakeTestbedFolder())
        return kEmulatorFailed;
    UMockdevTestbed* testbed = umockdev_testbed_new();
    // Present even without a device: the preload library shows the machine's own /dev for any
    // path the testbed lacks, and libusb must not find a real splicer there. The buses' folders
    // are there from the start, as a real bus is before a device is plugged in.
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    const std::string usbfs = std::string(root) + "/dev/bus/usb";
    g_free(root);
    // Round 0 makes /dev/bus/usb itself, so it exists even when the model has no bus; round 1
    // makes 001 below it, and so on.
    for (size_t bus = 0; bus <= model.busses.size(); ++bus) {
        const std::string folder = bus == 0 ? usbfs : usbfs + sim::Format("/%03zu", bus);
        if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) {
            std::fprintf(stderr, "tarvel-splicer-emu: cannot create %s: %s\n", folder.c_str(), std::strerror(errno));
            g_object_unref(testbed);
            return kEmulatorFailed;
        }
    }

    // Every node plugged in, kept to the end; and each device's node while it is plugged in.
    std::vector<std::unique_ptr<sim::UsbfsSplicer>> splicers;
    // Indexed like `numbers` and `places`, by the device's position over all buses. The pointers
    // do not own: `splicers` does, and its growth moves the unique_ptrs but not the nodes they
    // point to.
    std::vector<sim::UsbfsSplicer*> plugged(model.DeviceCount(), nullptr);
    const std::vector<sim::DeviceNumbers> numbers = sim::NumbersAsPlugged(model.busses);
    // Places start at 2 because number 1 on a bus is its root hub: the third device of the second
    // bus is (2, 4).
    std::vector<std::pair<int, int>> places;  // each device's bus and place on it, both as the kernel counts
    for (size_t bus = 0; bus < model.busses.size(); ++bus)
        for (size_t device = 0; device < model.busses[bus].size(); ++device)
            places.emplace_back(int(bus + 1), int(device + 2));
    // Adds a node of the device to the testbed; an empty string, or what went wrong.
    const auto plug = [&](size_t device, int number) {
        const auto [bus, place] = places[device];
        splicers.push_back(std::make_unique<sim::UsbfsSplicer>(model, bus, place, number, journal));
        plugged[device] = splicers.back().get();
        return splicers.back()->Attach(testbed);
    };

    // When each device comes and goes: --appear-after and --vanish-after hold for every device,
    // on top of its own plug and unplug.
    enum class Change { Plug, Replug, Unplug };
    // One change to a device, timed from the start of the command.
    struct Timed {
        std::chrono::milliseconds at;
        Change change;
        size_t device;
    };
    std::vector<Timed> changes;
    for (size_t device = 0; device < model.DeviceCount(); ++device) {
        const sim::DeviceEntry& entry = *model.Device(device);
        // The later of the two times to come and, below, the earlier of the two to go:
        // --appear-after 2000 with plug=500 gives 2000, and --vanish-after 3000 with unplug=5000
        // gives 3000.
        const auto plugAt = std::max(model.appearAfter, entry.plugAfter.value_or(std::chrono::milliseconds(0)));
        std::optional<std::chrono::milliseconds> unplugAt = entry.unplugAfter;
        if (model.vanishAfter)
            unplugAt = std::min(*model.vanishAfter, unplugAt.value_or(*model.vanishAfter));
        // A device unplugged before it would come never shows.
        if (unplugAt && *unplugAt <= plugAt)
            continue;
        // Attached before the command starts, so that its very first bus scan finds the device.
        // The others wait for the loop below.
        if (plugAt.count() == 0) {
            if (const std::string error = plug(device, numbers[device].plugged); !error.empty()) {
                std::fprintf(stderr, "tarvel-splicer-emu: %s\n", error.c_str());
                g_object_unref(testbed);
                return kEmulatorFailed;
            }
        } else {
            changes.push_back({plugAt, Change::Plug, device});
        }
        if (entry.replugAfter)
            changes.push_back({*entry.replugAfter, Change::Replug, device});
        if (unplugAt)
            changes.push_back({*unplugAt, Change::Unplug, device});
    }
    // Stable, so changes due at the same time keep the order they were added in: by device, and
    // for one device plug, replug, unplug.
    std::stable_sort(changes.begin(), changes.end(), [](const Timed& a, const Timed& b) { return a.at < b.at; });

    // Taken after the testbed exists: it names the testbed in UMOCKDEV_DIR.
    std::vector<std::string> environment = CommandEnvironment(givenTmpdir);
    std::optional<int> status;
    if (!StartCommand(options.command, environment))
        status = kEmulatorFailed;
    // umockdev changes a running testbed: the command's next bus scan, and its udev monitor, see
    // each change, in time order.
    const auto started = std::chrono::steady_clock::now();
    for (const Timed& timed : changes) {
        // Leaves when the command could not start, when an earlier change failed, or when the
        // command ends before this change is due; the remaining changes are then pointless.
        if (status || (status = CommandStatusUntil(started + timed.at)))
            break;
        std::string error;
        // A reference to the device's slot, so clearing it below is seen by later changes, and
        // plug fills the same slot. A device already gone has null here, and its later replug or
        // unplug does nothing.
        sim::UsbfsSplicer*& node = plugged[timed.device];
        if (timed.change == Change::Plug) {
            error = plug(timed.device, numbers[timed.device].plugged);
        } else if (node) {
            // Pulled out: the node goes with its clients; a replug brings a new one at once.
            node->Unplug();
            node = nullptr;
            // Relies on NumbersAsPlugged giving a second number to every device that has a replug
            // time.
            if (timed.change == Change::Replug)
                error = plug(timed.device, *numbers[timed.device].replugged);
        }
        // The emulation no longer matches what was asked for, so the command is ended and reaped,
        // and its own status gives way to 125.
        if (!error.empty()) {
            std::fprintf(stderr, "tarvel-splicer-emu: %s\n", error.c_str());
            kill(g_child, SIGTERM);
            CommandStatus(true);
            status = kEmulatorFailed;
        }
    }
    // Waits only if no status has been taken yet, since a child can be reaped only once.
    if (!status)
        status = CommandStatus(true);

    g_object_unref(testbed);
    // The nodes were given the journal, so they go before its files are closed.
    splicers.clear();
    for (FILE* file : {journal.received, journal.requests})
        if (file)
            std::fclose(file);
    return *status;
}
