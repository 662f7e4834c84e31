// SPDX-License-Identifier: Apache-2.0
// The simulated splicer in process: its libusb functions, driven directly, and the parsing of
// its knobs.

#include "sim/SimControl.h"
#include "support/SimTranscript.h"

#include <gtest/gtest.h>
#include <usb.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The simulator is one object for the whole process, reached through sim::Splicer(), so without
// the reset in SetUp() the settings and transcript of one test would reach the next. A test that
// runs several cases on that object calls Reset() again for each of them.
class SimSplicerTest : public testing::Test {
protected:
    void SetUp() override { sim::Reset(); }

    // The splicers a scan finds, in list order.
    static std::vector<struct usb_device*> Scan()
    {
        // The order matters: usb_find_devices looks at the busses that usb_find_busses has found.
        // The result points into the library's own list, so the caller has nothing to free.
        usb_find_busses();
        usb_find_devices();
        std::vector<struct usb_device*> found;
        for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
            for (struct usb_device* device = bus->devices; device; device = device->next)
                if (device->descriptor.idVendor == 0x4711 && device->descriptor.idProduct == 0x2221)
                    found.push_back(device);
        return found;
    }

    // Each splicer's address, "BBB:DDD".
    static std::vector<std::string> Addresses(const std::vector<struct usb_device*>& splicers)
    {
        std::vector<std::string> addresses;
        for (const struct usb_device* device : splicers)
            addresses.push_back(std::string(device->bus->dirname) + ":" + device->filename);
        return addresses;
    }

    static sim::DeviceEntry Parsed(const std::string& devices)
    {
        sim::SplicerModel model;
        // The single value in braces fills the first field of the knobs, the device list; the
        // others keep their defaults.
        sim::ApplyEnvironment(model, {devices.c_str()});
        // An ASSERT can't stand in a function that returns a value, so the count is only expected
        // here, and the next line hands back a default entry rather than reach for a device that
        // isn't there. The entry is returned by value because `model` ends with the function.
        EXPECT_EQ(model.DeviceCount(), 1u);
        return model.DeviceCount() == 1 ? *model.Device(0) : sim::DeviceEntry{};
    }
};

TEST_F(SimSplicerTest, DeviceEntriesWithTheirOwnFailures)
{
    struct Case {
        const char* devices;
        bool openable;
        // Claim and configuration results are negated error numbers, as the libusb calls return
        // them, with 0 for success.
        int claim;
        int configuration;
        std::vector<sim::TransferFailure> writes;
        std::vector<sim::TransferFailure> reads;
    };
    // A failure is read as the successes before it, the attempts it lasts and an optional outcome:
    // `write=5:50:ENODEV` becomes {5, 50, -ENODEV, false}. `9:1` names no error and leaves the
    // result at 0; `hang` leaves it at 0 too, but sets neverCompletes. Two `write` items add up in
    // the order given.
    const Case cases[] = {
        {"4711:2221", true, 0, 0, {}, {}},
        {"4711:2221!", false, 0, 0, {}, {}},
        {"4711:2221@claim=EBUSY", true, -EBUSY, 0, {}, {}},
        {"4711:2221!@claim=EACCES@config=EIO", false, -EACCES, -EIO, {}, {}},
        {"4711:2221@write=5:50:ENODEV@write=9:1", true, 0, 0, {{5, 50, -ENODEV, false}, {9, 1, 0, false}}, {}},
        {"4711:2221@read=0:2:hang", true, 0, 0, {}, {{0, 2, 0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devices);
        const sim::DeviceEntry device = Parsed(c.devices);
        EXPECT_EQ(device.openable, c.openable);
        EXPECT_EQ(device.claimResult, c.claim);
        EXPECT_EQ(device.configurationResult, c.configuration);
        // With both ends given, std::equal compares the lengths as well, so a failure that is
        // missing or was read twice doesn't go unnoticed.
        const auto same = [](const std::vector<sim::TransferFailure>& a, const std::vector<sim::TransferFailure>& b) {
            return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
                return x.afterSuccesses == y.afterSuccesses && x.attempts == y.attempts && x.result == y.result
                    && x.neverCompletes == y.neverCompletes;
            });
        };
        EXPECT_TRUE(same(device.writeFailures, c.writes));
        EXPECT_TRUE(same(device.readFailures, c.reads));
    }
}

TEST_F(SimSplicerTest, MalformedDeviceEntriesAreNamedWithTheSyntax)
{
    struct Case {
        const char* devices;
        const char* message;
    };
    // Times must strictly rise, so unplug=0 is refused, and so are a replug and an unplug both at
    // 900. A port names the device's own bus, which rules out 1-3 on the second bus, and its
    // numbers begin at 1. A device with no port given gets one by its place: the first on bus 1 is
    // in 1-1 and collides with an entry that asks for 1-1. With unplug=2000 and plug=1000, two
    // devices would share the port for a second.
    const Case cases[] = {
        {"4711:2221@claim=EWHAT", "unknown error 'EWHAT' in '4711:2221@claim=EWHAT' (use EIO, EPIPE"},
        {"4711:2221@claim=hang", "unknown error 'hang'"},
        {"4711:2221@eject=1", "unknown device item 'eject=1' in '4711:2221@eject=1' (a device is VVVV:PPPP"},
        {"4711:2221@write=5", "unknown device item 'write=5'"},
        // A port names the device's own bus, as the kernel's folder name does.
        {"4711:2221;4711:2221@port=1-3", "unknown device item 'port=1-3'"},
        {"4711:2221@port=1-0", "unknown device item 'port=1-0'"},
        {"4711:2221@port=1-1..2", "unknown device item 'port=1-1..2'"},
        {"4711:2221@serial=", "unknown device item 'serial='"},
        {"4711:2221@replug=soon", "bad number in '4711:2221@replug=soon'"},
        {"4711:2221@plug=3000@unplug=1000",
            "'4711:2221@plug=3000@unplug=1000' plugs, replugs and unplugs the device out of order"},
        {"4711:2221@unplug=1000@plug=1000", "out of order"},
        {"4711:2221@unplug=0", "out of order"},
        {"4711:2221@plug=500@replug=400", "out of order"},
        {"4711:2221@replug=900@unplug=900", "out of order"},
        {"4711:2221@unplug=soon", "bad number in '4711:2221@unplug=soon'"},
        {"4711:2221@plug=-5", "bad number in '4711:2221@plug=-5'"},
        {"4711:2221@plug=", "unknown device item 'plug='"},
        // The kernel names a device's folder after its port: one device in a port at a time.
        {"4711:2221@port=1-1.4,4711:2221@port=1-1.4",
            "'4711:2221@port=1-1.4' and '4711:2221@port=1-1.4' are in port 1-1.4 at once"},
        {"4711:2221,4711:2221@port=1-1", "are in port 1-1 at once"},
        {"4711:2221@port=1-1@unplug=2000,4711:2221@port=1-1@plug=1000", "are in port 1-1 at once"},
        {"4711:2221@write=x:1", "bad number in '4711:2221@write=x:1'"},
        {"4711:2221@", "unknown device item ''"},
        {"4711@claim=EBUSY", "device '4711@claim=EBUSY' is not VVVV:PPPP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devices);
        sim::SplicerModel model;
        try {
            sim::ApplyEnvironment(model, {c.devices});
            // Reached only when nothing was thrown. An exception of another type isn't caught
            // below and fails the test through the framework.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST_F(SimSplicerTest, DeviceNumbersFollowThePlugsOnEachBus)
{
    struct Case {
        const char* devices;
        std::vector<std::string> numbers;  // each device's, "N" or "N then M" when it is replugged
    };
    // Numbers start at 2 on each bus and go by the time of the plug; list order decides between
    // equal times. In the row with a replug, the first device takes 2 at the start, the second 3
    // at 500, the first comes back as 4 at 1000, and the third takes 5 at 1500.
    const Case cases[] = {
        {"4711:2221,4711:2221", {"2", "3"}},
        {"4711:2221@plug=500,4711:2221", {"3", "2"}},
        {"4711:2221@plug=0,4711:2221@unplug=800", {"2", "3"}},
        // A replug said as two entries: the splicer comes back at the next number.
        {"4711:2221@serial=S@port=1-1@unplug=1000,4711:2221@serial=S@port=1-1@plug=2000", {"2", "3"}},
        {"4711:2221@replug=1000,4711:2221@plug=500,4711:2221@plug=1500", {"2 then 4", "3", "5"}},
        {"4711:2221@plug=700,4711:2221@plug=700", {"2", "3"}},
        {"4711:2221@plug=100;4711:2221,4711:2221@plug=50", {"2", "2", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devices);
        sim::SplicerModel model;
        sim::ApplyEnvironment(model, {c.devices});
        std::vector<std::string> numbers;
        for (const sim::DeviceNumbers& device : sim::NumbersAsPlugged(model.busses))
            numbers.push_back(std::to_string(device.plugged)
                + (device.replugged ? " then " + std::to_string(*device.replugged) : ""));
        EXPECT_EQ(numbers, c.numbers);
    }
}

TEST_F(SimSplicerTest, EachDeviceIsThereFromItsPlugToItsUnplug)
{
    using namespace std::chrono;
    // One splicer there throughout, one plugged in and one pulled out T after the reset. What is
    // looked at first must be looked at before T: a machine too slow for that gets a longer T.
    for (milliseconds t(300);; t *= 4) {
        // T runs through 300, 1200, 4800, 19200 and 76800 ms; the next value, 307200, ends the
        // test here.
        ASSERT_LT(t, milliseconds(200000)) << "nothing was looked at before T";
        // Taken before the reset, so the time measured from it is never less than the time since
        // the simulator's start. While it is below T, nothing has been plugged in or pulled out
        // yet.
        const auto beforeReset = steady_clock::now();
        sim::Reset();
        const std::string at = std::to_string(t.count());
        const std::string devices = "4711:2221,4711:2221@plug=" + at + ",4711:2221@unplug=" + at;
        sim::ApplyEnvironment(sim::Splicer(), {devices.c_str()});
        const std::vector<struct usb_device*> first = Scan();
        char link[64] = {};
        // Linux numbers USB device nodes (bus - 1) * 128 + (device - 1) under major 189, so
        // 001:004 is 189:3. Before the plug there is no such link, and readlink gives -1.
        const ssize_t linkBefore = ::readlink("/sys/dev/char/189:3", link, sizeof link);  // 001:004
        // On a slow machine the leaving splicer may be gone already, so the size is checked before
        // first[1] is used, and nothing is asserted yet.
        usb_dev_handle* leaving = first.size() == 2 ? usb_open(first[1]) : nullptr;
        const int claimed = leaving ? usb_claim_interface(leaving, 0) : -1;
        // Once T has passed, what was seen says nothing certain about the time before it: the
        // round is dropped and repeated with a T four times as long. The results are judged only
        // after this check.
        if (steady_clock::now() - beforeReset >= t) {
            if (leaving)
                usb_close(leaving);
            continue;
        }
        // The one plugged later is numbered after those there from the start.
        EXPECT_EQ(Addresses(first), (std::vector<std::string>{"001:002", "001:003"}));
        EXPECT_EQ(linkBefore, -1);
        ASSERT_NE(leaving, nullptr);
        EXPECT_EQ(claimed, 0);

        const std::vector<std::string> then = {"001:002", "001:004"};
        std::vector<std::string> found;
        // The scan is stored before it is compared, so when time runs out `found` holds the last
        // list seen and the check below can print it. The wait may last a minute past T, but ends
        // at the first match.
        for (const auto due = beforeReset + t + seconds(60);
             (found = Addresses(Scan())) != then && steady_clock::now() < due;)
            std::this_thread::sleep_for(milliseconds(20));
        EXPECT_EQ(found, then);
        char block[64] = {};
        EXPECT_EQ(usb_bulk_write(leaving, 0x02, block, 64, 1000), -ENODEV);
        EXPECT_EQ(usb_close(leaving), 0);
        // sysfs names the newcomer's folder after its place on the bus, as the kernel after its port.
        const ssize_t length = ::readlink("/sys/dev/char/189:3", link, sizeof link);
        // readlink writes no terminating zero, so the length it returns bounds the string; a
        // failure's -1 is raised to 0 and gives an empty string. The newcomer is second in the
        // device list, hence 1-2, though its number is 4.
        EXPECT_EQ(std::string(link, size_t(std::max<ssize_t>(length, 0))), "../../devices/usb1/1-2");
        break;
    }
}

TEST_F(SimSplicerTest, AResetStartsAFreshClockAndHandsItOn)
{
    // The programs a test starts count their plugs from the same moment as the test's splicer.
    using namespace std::chrono;
    // The reset falls between two readings of the same clock, so the start handed on must lie
    // between them, ends included. It is a count of nanoseconds since the clock's epoch, which
    // other processes on the machine can compare with their own readings.
    const auto before = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    sim::Reset();
    const auto after = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    const char* start = std::getenv("TARVEL_SIM_START");
    ASSERT_NE(start, nullptr);
    const long long handedOn = std::atoll(start);
    EXPECT_GE(handedOn, before);
    EXPECT_LE(handedOn, after);
}

TEST_F(SimSplicerTest, EachHandleCountsTransfersAndFailsForItsOwnDevice)
{
    // Every device's second write fails once (the global knob); the second device's first write
    // fails twice of its own.
    sim::Splicer().busses = {{sim::DeviceEntry{}, sim::DeviceEntry{}}};
    // {0, 2, -EPIPE} fails two attempts before any success. The global {1, 1} fails one attempt
    // after the first success and, naming no error, answers -EIO.
    sim::Splicer().busses[0][1].writeFailures.push_back({0, 2, -EPIPE});
    sim::Splicer().writeFailures.push_back({1, 1});
    const std::vector<struct usb_device*> splicers = Scan();
    ASSERT_EQ(splicers.size(), 2u);
    usb_dev_handle* first = usb_open(splicers[0]);
    usb_dev_handle* second = usb_open(splicers[1]);
    ASSERT_TRUE(first && second);
    char block[64] = {};
    std::vector<int> results;
    // The handles take turns, so a counter shared between them would move the failures to other
    // places in the list.
    for (usb_dev_handle* handle : {first, second, first, second, second, first, second, second})
        results.push_back(usb_bulk_write(handle, 0x02, block, 64, 1000));
    // first: ok, fails (transfer 1), ok. second: fails, fails (transfer 0), ok, fails (1), ok.
    EXPECT_EQ(results, (std::vector<int>{64, -EPIPE, -EIO, -EPIPE, 64, 64, -EIO, 64}));
    EXPECT_EQ(usb_close(first), 0);
    EXPECT_EQ(usb_close(second), 0);
}

TEST_F(SimSplicerTest, ClaimRefusedOnOneSplicerOnlyAndUsbStrerrorSaysWhy)
{
    sim::Splicer().busses = {{sim::DeviceEntry{}, sim::DeviceEntry{}}, {sim::DeviceEntry{}}};
    sim::Splicer().busses[0][1].claimResult = -EBUSY;
    sim::Splicer().busses[1][0].claimResult = -EACCES;
    const std::vector<struct usb_device*> splicers = Scan();
    ASSERT_EQ(splicers.size(), 3u);
    const int expected[] = {0, -EBUSY, -EACCES};
    for (size_t i = 0; i < splicers.size(); ++i) {
        SCOPED_TRACE(i);
        usb_dev_handle* handle = usb_open(splicers[i]);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(usb_claim_interface(handle, 0), expected[i]);
        if (expected[i] != 0) {
            // The text is read right after the claim and before usb_close, since usb_strerror
            // tells of the latest failure.
            EXPECT_EQ(std::string(usb_strerror()), "usb_claim_interface: " + std::string(std::strerror(-expected[i])));
        }
        usb_close(handle);
    }
    EXPECT_EQ(CallsStartingWith("usb_open"),
        (std::vector<std::string>{"usb_open 4711:2221 001:002 -> ok", "usb_open 4711:2221 001:003 -> ok",
            "usb_open 4711:2221 002:002 -> ok"}));
}

TEST_F(SimSplicerTest, UsbOpenNamesTheAddressOnlyBesideDevicesWithTheSameIds)
{
    const sim::DeviceEntry splicer{};
    const sim::DeviceEntry unopenable{0x4711, 0x2221, false};
    const sim::DeviceEntry other{0x4711, 0x9999};
    struct Case {
        const char* name;
        sim::BusLayout busses;
        std::vector<std::string> opens;  // of each device in list order
    };
    // In the last row 4711:9999 is alone with its ids and is logged without an address. The two
    // splicers get theirs although they are on different buses and one can't be opened; that one
    // comes second on its bus, hence 002:003.
    const Case cases[] = {
        {"one splicer", {{splicer}}, {"usb_open 4711:2221 -> ok"}},
        {"one splicer beside another product", {{other, splicer}},
            {"usb_open 4711:9999 -> ok", "usb_open 4711:2221 -> ok"}},
        {"two splicers on two buses", {{splicer}, {other, unopenable}},
            {"usb_open 4711:2221 001:002 -> ok", "usb_open 4711:9999 -> ok", "usb_open 4711:2221 002:003 -> null"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        sim::Splicer().busses = c.busses;
        // Scan() would leave out 4711:9999, so the test walks the list itself and tries to open
        // every device in it.
        usb_find_busses();
        usb_find_devices();
        for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
            for (struct usb_device* device = bus->devices; device; device = device->next)
                if (usb_dev_handle* handle = usb_open(device))
                    usb_close(handle);
        EXPECT_EQ(CallsStartingWith("usb_open"), c.opens);
    }
}

TEST_F(SimSplicerTest, DevicesAppearTheSetTimeAfterTheFirstScan)
{
    sim::Splicer().appearAfter = std::chrono::milliseconds(300);
    // The first scan starts the wait. The bus is there at once but the device is not, so the calls
    // show one bus and no devices.
    EXPECT_TRUE(Scan().empty());
    EXPECT_EQ(sim::Calls(), (std::vector<std::string>{"usb_find_busses -> 1", "usb_find_devices -> 0"}));
    std::vector<struct usb_device*> found;
    // 500 rounds of 20 ms allow at least ten seconds for a wait of 300 ms; the loop ends as soon
    // as the splicer shows.
    for (int i = 0; i < 500 && found.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        found = Scan();
    }
    ASSERT_EQ(found.size(), 1u);
    usb_dev_handle* handle = usb_open(found[0]);
    ASSERT_NE(handle, nullptr);
    usb_close(handle);

    // Reset() starts the wait again from the next scan.
    sim::Reset();
    sim::Splicer().appearAfter = std::chrono::milliseconds(60000);
    EXPECT_TRUE(Scan().empty());
}

TEST_F(SimSplicerTest, TheInterfaceBelongsToOneHandleAtATimeAsTheKernelKeepsIt)
{
    enum Call { Claim, Write, Read, Release, Close };
    struct Step {
        // An index into the case's `opens`, whose entries are in turn indexes into `devices`:
        // opens of {0, 0} gives two handles on the same splicer.
        size_t handle;
        Call call;
        int result;
    };
    struct Case {
        const char* name;
        std::vector<sim::DeviceEntry> devices;  // on one bus
        std::vector<size_t> opens;  // the device each handle opens, in order
        std::vector<Step> steps;
    };
    const sim::DeviceEntry splicer{};
    const auto refusing = [](int claim) {
        sim::DeviceEntry device;
        device.claimResult = claim;
        return device;
    };
    // In the first case, handle 1's write after the release does two things: it moves 64 bytes and
    // takes the free interface, so handle 0's next claim and write get -EBUSY. A claim refused
    // with EACCES, EPERM or EBUSY passes its error on to the transfers; after EIO the write goes
    // through.
    const Case cases[] = {
        {"another handle's claim and transfers fail while one holds it; free again after the release", {splicer},
            {0, 0},
            {{0, Claim, 0}, {1, Claim, -EBUSY}, {1, Write, -EBUSY}, {1, Read, -EBUSY}, {0, Write, 64}, {0, Release, 0},
                {1, Write, 64}, {0, Claim, -EBUSY}, {0, Write, -EBUSY}}},
        {"a close frees the claim of a handle that did not release it", {splicer}, {0, 0},
            {{0, Claim, 0}, {0, Close, 0}, {1, Claim, 0}, {1, Write, 64}}},
        {"a transfer claims the interface for its handle, as usbfs does", {splicer}, {0, 0},
            {{0, Read, 64}, {1, Claim, -EBUSY}, {0, Claim, 0}}},
        {"each splicer has its own interface", {splicer, splicer}, {0, 1}, {{0, Claim, 0}, {1, Claim, 0}}},
        {"refused for want of rights (EACCES): every transfer fails the same way", {refusing(-EACCES)}, {0},
            {{0, Claim, -EACCES}, {0, Write, -EACCES}, {0, Read, -EACCES}, {0, Write, -EACCES}}},
        {"refused for want of rights (EPERM)", {refusing(-EPERM)}, {0}, {{0, Claim, -EPERM}, {0, Write, -EPERM}}},
        {"held by another program: the claim and every transfer fail EBUSY", {refusing(-EBUSY)}, {0, 0},
            {{0, Claim, -EBUSY}, {0, Write, -EBUSY}, {1, Read, -EBUSY}}},
        {"a claim that fails otherwise leaves the transfers alone", {refusing(-EIO)}, {0},
            {{0, Claim, -EIO}, {0, Write, 64}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        sim::Splicer().busses = {c.devices};
        const std::vector<struct usb_device*> splicers = Scan();
        ASSERT_EQ(splicers.size(), c.devices.size());
        std::vector<usb_dev_handle*> handles;
        for (const size_t device : c.opens)
            handles.push_back(usb_open(splicers.at(device)));
        ASSERT_EQ(std::count(handles.begin(), handles.end(), nullptr), 0);
        char block[64] = {};
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            // A reference into the vector, so the null set on Close stays there: the assertion
            // then stops a step on a closed handle, and the loop at the end doesn't close it a
            // second time.
            usb_dev_handle*& handle = handles.at(step.handle);
            ASSERT_NE(handle, nullptr) << "closed";
            int result = 0;
            switch (step.call) {
            case Claim:
                result = usb_claim_interface(handle, 0);
                break;
            case Write:
                result = usb_bulk_write(handle, 0x02, block, 64, 1000);
                break;
            case Read:
                result = usb_bulk_read(handle, 0x82, block, 64, 1000);
                break;
            case Release:
                result = usb_release_interface(handle, 0);
                break;
            case Close:
                result = usb_close(handle);
                handle = nullptr;
                break;
            }
            EXPECT_EQ(result, step.result);
        }
        for (usb_dev_handle* handle : handles)
            if (handle)
                usb_close(handle);
    }
}

TEST_F(SimSplicerTest, EverySplicerVanishesAfterTheSetTransfers)
{
    sim::Splicer().busses = {{sim::DeviceEntry{}, sim::DeviceEntry{}}};
    sim::Splicer().vanishAfterTransfers = 2;
    const std::vector<struct usb_device*> splicers = Scan();
    ASSERT_EQ(splicers.size(), 2u);
    usb_dev_handle* first = usb_open(splicers[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(usb_claim_interface(first, 0), 0);
    char block[64] = {};
    // Reads count as well as writes; a failed attempt is no transfer.
    sim::Splicer().writeFailures.push_back({0, 1});
    // The failed write isn't counted; the write and the read after it use up the two transfers.
    // From then on transfers, claim and release on the open handle answer -ENODEV, while the close
    // still gives 0.
    EXPECT_EQ(usb_bulk_write(first, 0x02, block, 64, 1000), -EIO);
    EXPECT_EQ(usb_bulk_write(first, 0x02, block, 64, 1000), 64);
    EXPECT_EQ(usb_bulk_read(first, 0x82, block, 64, 1000), 64);
    EXPECT_EQ(usb_bulk_write(first, 0x02, block, 64, 1000), -ENODEV);
    EXPECT_EQ(std::string(usb_strerror()), "usb_bulk_write: " + std::string(std::strerror(ENODEV)));
    EXPECT_EQ(usb_bulk_read(first, 0x82, block, 64, 1000), -ENODEV);
    EXPECT_EQ(usb_claim_interface(first, 0), -ENODEV);
    EXPECT_EQ(usb_release_interface(first, 0), -ENODEV);
    EXPECT_EQ(usb_close(first), 0);
    EXPECT_EQ(usb_open(splicers[0]), nullptr);  // as the scan before its end listed it
    EXPECT_EQ(std::string(usb_strerror()), "usb_open: " + std::string(std::strerror(ENODEV)));

    // The other splicer stays until it has had its own two transfers.
    sim::Splicer().writeFailures.clear();
    std::vector<struct usb_device*> left = Scan();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_STREQ(left[0]->filename, "003");
    usb_dev_handle* second = usb_open(left[0]);
    ASSERT_NE(second, nullptr);
    // The global failure had to be cleared before this: it applies to each splicer by its own
    // count and would have turned this one's first write into -EIO.
    for (const int expected : {64, 64, -ENODEV})
        EXPECT_EQ(usb_bulk_write(second, 0x02, block, 64, 1000), expected);
    EXPECT_EQ(usb_close(second), 0);
    EXPECT_TRUE(Scan().empty());
}

TEST_F(SimSplicerTest, EverySplicerVanishesTheSetTimeAfterTheFirstScan)
{
    sim::Splicer().busses = {{sim::DeviceEntry{}}, {sim::DeviceEntry{}}};
    sim::Splicer().vanishAfter = std::chrono::milliseconds(300);
    // This scan starts the 300 ms, within which a splicer is opened and claimed, so that the loss
    // comes to a handle in use.
    std::vector<struct usb_device*> found = Scan();
    ASSERT_EQ(found.size(), 2u);
    usb_dev_handle* handle = usb_open(found[1]);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(usb_claim_interface(handle, 0), 0);
    // Idle, then gone: nothing was sent, and the handle is still open.
    for (int i = 0; i < 500 && !found.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        found = Scan();
    }
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(sim::Calls().back(), "usb_find_devices -> 0");
    char block[64] = {};
    EXPECT_EQ(usb_bulk_write(handle, 0x02, block, 64, 1000), -ENODEV);
    EXPECT_EQ(usb_close(handle), 0);
}

TEST_F(SimSplicerTest, VanishKnobs)
{
    sim::SplicerModel model;
    EXPECT_FALSE(model.vanishAfter);
    EXPECT_FALSE(model.vanishAfterTransfers);
    sim::ApplyEnvironment(model, {.vanishMs = "1500", .vanishTransfers = "40"});
    EXPECT_EQ(model.vanishAfter, std::chrono::milliseconds(1500));
    EXPECT_EQ(model.vanishAfterTransfers, 40u);
    // "-1" has to be refused as text: converted to an unsigned number it would become a huge limit
    // that is never reached.
    for (const sim::Knobs& bad : {sim::Knobs{.vanishMs = "soon"}, sim::Knobs{.vanishTransfers = "-1"}}) {
        sim::SplicerModel other;
        EXPECT_THROW(sim::ApplyEnvironment(other, bad), std::invalid_argument);
    }
}

TEST_F(SimSplicerTest, AHangOfSetMillisecondsAndAShortTransferAsTheHostSeesThem)
{
    sim::ApplyEnvironment(sim::Splicer(), {.failures = "write:0:1:hang=20,read:0:1:short=40"});
    const std::vector<struct usb_device*> found = Scan();
    ASSERT_EQ(found.size(), 1u);
    usb_dev_handle* handle = usb_open(found[0]);
    ASSERT_NE(handle, nullptr);
    // Drops the lines of the scan and the open, so that calls[0] belongs to the first write.
    sim::ClearCalls();
    char block[64] = {};
    // The host's time-out is the one it asked for; the answer comes early, as a timed-out attempt.
    EXPECT_EQ(usb_bulk_write(handle, 0x02, block, 64, 50000), -ETIMEDOUT);
    EXPECT_EQ(usb_bulk_write(handle, 0x02, block, 64, 50000), 64);
    EXPECT_EQ(usb_bulk_read(handle, 0x82, block, 64, 500000), 40);
    EXPECT_EQ(usb_bulk_read(handle, 0x82, block, 64, 500000), 64);
    const std::vector<std::string>& calls = sim::Calls();
    // Four transfers leave five lines, because the hang is logged once when it begins and again
    // with its result. So calls[2] is the second write, calls[3] the short read and calls[4] the
    // full one.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0], "hanging usb_bulk_write 0x02 64 50000");
    EXPECT_EQ(calls[1].rfind("usb_bulk_write 0x02 64 50000 -> -110 ", 0), 0u) << calls[1];
    EXPECT_EQ(calls[3], "usb_bulk_read 0x82 64 500000 -> 40");
    usb_close(handle);

    // A word in place of a number, a missing number and a misspelt outcome are refused rather than
    // read as a plain failure.
    for (const char* bad : {"write:0:1:hang=soon", "read:0:1:short=", "write:0:1:shrt=4"}) {
        sim::SplicerModel other;
        EXPECT_THROW(sim::ApplyEnvironment(other, {.failures = bad}), std::invalid_argument) << bad;
    }
}

TEST_F(SimSplicerTest, ALatencyOfMillisecondsIsSleptNotSpun)
{
    // The model waits through its sleep call; spinning would not pass through it.
    using namespace std::chrono;
    const auto latency = milliseconds(2);
    sim::Splicer().latency = latency;
    std::vector<steady_clock::duration> slept;  // from just before each transfer to the wake-up asked for
    steady_clock::time_point before;
    // This function notes the wake-up asked for and then really sleeps until then, so the
    // transfers keep their latency. It reads `before` by reference, which is why the loop sets it
    // anew ahead of each transfer.
    sim::Splicer().sleepUntil = [&](steady_clock::time_point until) {
        slept.push_back(until - before);
        std::this_thread::sleep_until(until);
    };
    const std::vector<struct usb_device*> splicers = Scan();
    ASSERT_EQ(splicers.size(), 1u);
    usb_dev_handle* handle = usb_open(splicers[0]);
    ASSERT_NE(handle, nullptr);
    char block[64] = {};
    for (int i = 0; i < 20; ++i) {
        before = steady_clock::now();
        EXPECT_EQ(usb_bulk_write(handle, 0x02, block, 64, 1000), 64);
    }
    usb_close(handle);
    // One sleep for each transfer: the scan and the open add none, and a transfer that spun
    // instead would be missing from the count.
    ASSERT_EQ(slept.size(), 20u);
    for (const steady_clock::duration asked : slept)
        EXPECT_GE(asked, latency * 9 / 10);
}

}  // namespace
