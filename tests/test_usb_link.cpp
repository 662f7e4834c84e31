// SPDX-License-Identifier: Apache-2.0
#include "support/SimTranscript.h"
#include "usb/FrameReadBack.h"
#include "usb/SplicerList.h"
#include "usb/UsbFailure.h"
#include "usb/UsbLink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace {

// Fixture for the tests that run the link code against a simulated splicer. The simulator's state
// is shared by the whole program, so SetUp resets it and a test sets its layout and failures after
// that reset and before Open. The opened session lives in m_device, and TearDown closes it even
// when an ASSERT leaves the test early.
class UsbLinkTest : public testing::Test {
protected:
    void SetUp() override { sim::Reset(); }
    void TearDown() override { CloseSplicer(); }

    // Gives false when no session came back, and m_device is then empty, so a test asserts the
    // result before it uses m_device.
    bool Open()
    {
        m_device = OpenSplicer();
        return m_device.has_value();
    }
    // Every handle a test opens is closed, before the simulated splicer is reset for the next case.
    void CloseSplicer() { m_device.reset(); }

    std::optional<DeviceSession> m_device;
};

TEST_F(UsbLinkTest, OpeningStepsRunInOrder)
{
    ASSERT_TRUE(Open());
    EXPECT_NE(g_pUsbDev, nullptr);
    EXPECT_EQ(g_pUsbDev, m_device->Handle());
    EXPECT_EQ(m_device->Address(), (DeviceAddress{1, 2}));
    // The range stops after four entries, so calls logged later in the open do not matter here.
    const std::vector<std::string> expected
        = {"usb_init", "usb_find_busses -> 1", "usb_find_devices -> 1", "usb_open 4711:2221 -> ok"};
    EXPECT_EQ(std::vector<std::string>(sim::Calls().begin(), sim::Calls().begin() + 4), expected);
}

// `opens` is the full list of usb_open calls expected, so an empty list means that no device was
// even tried.
struct DeviceChoiceCase {
    const char* name;
    sim::BusLayout busses;
    bool opened;
    std::vector<std::string> opens;
};

TEST_F(UsbLinkTest, DeviceChoice)
{
    // A default entry stands for an openable 4711:2221; the third field of the entries below says
    // whether the open succeeds.
    const sim::DeviceEntry splicer{};
    const sim::DeviceEntry unopenable{0x4711, 0x2221, false};
    // This entry and the next each share one of the two ids with the splicer, so a match on vendor
    // or product alone would show up as an extra usb_open.
    const sim::DeviceEntry otherProduct{0x4711, 0x9999, true};
    const sim::DeviceEntry otherVendor{0x1234, 0x2221, true};
    // Device numbers start at 2 on each bus. In the last case otherVendor is 001:002 and the
    // unopenable splicer 001:003; its failed open ends the search, and the good splicer at 002:002
    // is not tried.
    const DeviceChoiceCase cases[] = {
        {"no device", {}, false, {}},
        {"wrong product and vendor passed over", {{otherProduct, otherVendor}}, false, {}},
        {"first splicer in bus order, second never touched", {{otherProduct}, {splicer, unopenable}}, true,
            {"usb_open 4711:2221 002:002 -> ok"}},
        {"unopenable first match gives null even before an openable one", {{otherVendor, unopenable}, {splicer}}, false,
            {"usb_open 4711:2221 001:003 -> null"}},
    };
    for (const DeviceChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        CloseSplicer();
        sim::Reset();
        sim::Splicer().busses = c.busses;
        EXPECT_EQ(Open(), c.opened);
        EXPECT_EQ(CallsStartingWith("usb_open"), c.opens);
    }
}

// Writes and reads must keep the same rules: a negative result is tried again up to 50 attempts in
// all, and a result of zero or more ends the transfer, even a short one.
TEST_F(UsbLinkTest, RetryRules)
{
    struct Case {
        const char* name;
        uint32_t failedAttempts;
        int expectedResult;
        size_t expectedCalls;
        uint64_t retries;  // failed attempts that the last one made good
        std::optional<int> thenShortBy = std::nullopt;  // the attempt after the failed ones moves this many bytes
    };
    // With 49 failures the 50th call moves 64 bytes and the counter goes from 5 to 54. With 50 or
    // 80 the last -EIO is returned and the counter stays at 5, because no attempt made the
    // failures good. The short transfer adds nothing either, though two failures came before it.
    const Case cases[] = {
        {"first attempt succeeds", 0, 64, 1, 0},
        {"49 failures then success", 49, 64, 50, 49},
        {"50 failures: the 50th result after exactly 50 calls", 50, -EIO, 50, 0},
        {"more failures than attempts still stops at 50", 80, -EIO, 50, 0},
        {"a short attempt after two failed ones is the last: 40 of 64 bytes", 2, 40, 3, 0, 40},
    };
    const uint8_t block[64] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool write : {true, false}) {
            CloseSplicer();
            sim::Reset();
            // This must be a reference: entries pushed to a copy would never reach the simulator.
            auto& failures = write ? sim::Splicer().writeFailures : sim::Splicer().readFailures;
            // Read as: after 0 successes, the next failedAttempts attempts fail.
            failures.push_back({0, c.failedAttempts});
            // The entry takes effect once the failures before it are used up. It covers 50
            // attempts, so a short transfer that was wrongly repeated would come short again and
            // push the count past 3. A shortBy of 40 gives a result of 40, the bytes moved.
            if (c.thenShortBy)
                failures.push_back({.afterSuccesses = 0, .attempts = 50, .shortBy = c.thenShortBy});
            ASSERT_TRUE(Open());
            // Drops the calls of the open, so that the counts below are those of the transfer
            // alone.
            sim::ClearCalls();
            uint8_t readBuffer[64];
            uint64_t retries = 5;  // what earlier transfers counted
            const std::optional<int> result = write
                ? BulkWriteRetry(g_pUsbDev, kBulkOutEndpoint, block, 64, 500000, {}, &retries)
                : BulkReadRetry(g_pUsbDev, kBulkInEndpoint, readBuffer, 64, 500000, {}, &retries);
            // An empty optional equals no int, so this also fails if the transfer reports itself
            // as cancelled.
            EXPECT_EQ(result, c.expectedResult);
            EXPECT_EQ(retries, 5 + c.retries);
            // The prefix holds endpoint, size and timeout, so a retry with other arguments is not
            // counted.
            EXPECT_EQ(
                CallsStartingWith(write ? "usb_bulk_write 0x02 64 500000" : "usb_bulk_read 0x82 64 500000").size(),
                c.expectedCalls);
            // The total equals the number of transfers, so no other call on the device may come
            // between two attempts.
            EXPECT_EQ(sim::Calls().size(), c.expectedCalls);
        }
    }
}

TEST_F(UsbLinkTest, TheCancelCheckIsAskedBeforeEveryAttempt)
{
    // Every attempt fails; the check says stop once it has been asked `askedBeforeStop` times.
    struct Case {
        const char* name;
        int askedBeforeStop;
        size_t expectedCalls;
    };
    // With 3, the questions before the first three attempts get "go on" and the fourth gets
    // "stop", so three calls are sent. With 1000, the limit of 50 attempts comes first.
    const Case cases[] = {
        {"before the first attempt: nothing is sent", 0, 0},
        {"between two retries", 3, 3},
        {"never: all 50 attempts", 1000, 50},
    };
    const uint8_t block[64] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        sim::Splicer().writeFailures.push_back({0, 1000});
        ASSERT_TRUE(Open());
        sim::ClearCalls();
        int asked = 0;
        // The check says stop on exactly one question. A loop that asked again after the stop
        // would be told to go on, and the extra calls would show in the count.
        const std::optional<int> result = BulkWriteRetry(
            g_pUsbDev, kBulkOutEndpoint, block, 64, 50000, [&](int) { return asked++ == c.askedBeforeStop; });
        // An empty result means cancelled; when the attempts run out, the last error comes back as
        // a value.
        EXPECT_EQ(result.has_value(), c.askedBeforeStop >= 50);
        EXPECT_EQ(sim::Calls().size(), c.expectedCalls);
        CloseSplicer();
    }
}

TEST_F(UsbLinkTest, AFrameReadBackCountsItsRetries)
{
    struct Case {
        const char* name;
        std::vector<sim::TransferFailure> failures;
        TransferOutcome::Status status;
        uint64_t completed;
        uint64_t retries;
        int asked = 0;  // the block's size when it came short
    };
    // Each failure entry is {successes before it, attempts that fail}. A whole frame is 4800
    // blocks, so {4799, 5} hits the last one, and 1 + 5 gives 6 retries. In the second case block
    // 11 fails all 50 attempts: 10 blocks are complete, and only the 2 retries made good earlier
    // are counted.
    const Case cases[] = {
        {"the first and the last block", {{0, 1}, {4799, 5}}, TransferOutcome::Status::Done, 4800, 6},
        {"a block that never comes", {{3, 2}, {10, 50}}, TransferOutcome::Status::Failed, 10, 2},
        {"a block that comes short ends the read-back", {{3, 2}, {.afterSuccesses = 10, .attempts = 1, .shortBy = 40}},
            TransferOutcome::Status::Failed, 10, 2, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloseSplicer();
        sim::Reset();
        sim::Splicer().readFailures = c.failures;
        ASSERT_TRUE(Open());
        std::vector<uint8_t> frame(kFrameBytes);
        // The span has a fixed extent, so the vector must hold exactly kFrameBytes elements.
        const TransferOutcome outcome = ReadFrame(g_pUsbDev, std::span<uint8_t, kFrameBytes>(frame), {});
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.completed, c.completed);
        EXPECT_EQ(outcome.retries, c.retries);
        EXPECT_EQ(outcome.asked, c.asked);
    }
}

// The result 0 equals the 0 bytes asked for, so one call settles it; taking 0 for a failure would
// repeat the call. The array has one element because C++ has no arrays of length zero.
TEST_F(UsbLinkTest, ZeroBytesAskedAndMovedIsNoShortTransfer)
{
    ASSERT_TRUE(Open());
    sim::ClearCalls();
    const uint8_t nothing[1] = {};
    EXPECT_EQ(BulkWriteRetry(g_pUsbDev, kBulkOutEndpoint, nothing, 0, 500000), 0);
    EXPECT_EQ(sim::Calls().size(), 1u);
}

// The interface is released before the handle is closed, and only if it was claimed. The close is
// made to fail: Close passes the error on, but the session still counts as closed and g_pUsbDev is
// cleared.
TEST_F(UsbLinkTest, ASessionReleasesWhatItClaimedAndClosesWhatItOpened)
{
    struct Case {
        const char* name;
        bool claim;
        std::vector<std::string> closing;
    };
    const Case cases[] = {
        {"claimed: released, then closed", true, {"usb_release_interface 0 -> 0", "usb_close -> -5"}},
        {"never claimed: closed only", false, {"usb_close -> -5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        sim::Splicer().failClose = true;
        ASSERT_TRUE(Open());
        if (c.claim)
            m_device->Claim();
        sim::ClearCalls();
        EXPECT_EQ(m_device->Close(), -EIO);
        EXPECT_EQ(g_pUsbDev, nullptr);
        EXPECT_EQ(sim::Calls(), c.closing);
        // Destroying the session must not close the handle a second time, so the list of calls
        // stays as it was.
        m_device.reset();
        EXPECT_EQ(sim::Calls(), c.closing) << "a closed session closes nothing more";
    }
}

// Kept at namespace scope because Collect is a plain function with nowhere else to put its lines.
// Each case clears it before it starts.
std::vector<std::string> g_traced;

void Collect(const std::string& line) { g_traced.push_back(line); }

TEST_F(UsbLinkTest, TheTraceNamesEveryCallOnTheSplicerWithItsAddressAndResult)
{
    struct Case {
        const char* name;
        sim::BusLayout busses;
        bool watchedFromTheOpen;
        std::vector<std::string> lines;
    };
    const sim::DeviceEntry splicer{};
    // One write fails and is repeated, so the same write stands here twice, first with -5 and then
    // with 64: the trace has a line for each attempt, not for each transfer.
    const std::vector<std::string> session = {"usb_set_configuration(1) = 0", "usb_claim_interface(0) = 0",
        "usb_bulk_write(ep 0x02, 64 bytes, 500000 ms) = -5 EIO (Input/output error)",
        "usb_bulk_write(ep 0x02, 64 bytes, 500000 ms) = 64", "usb_bulk_read(ep 0x82, 64 bytes, 50000 ms) = 64",
        "usb_release_interface(0) = 0", "usb_close() = 0"};
    // Takes the lines by value, so `session` stays unchanged and can be given a second address.
    const auto led = [&](const std::string& address, std::vector<std::string> lines) {
        for (std::string& line : lines)
            line = address + "  " + line;
        return lines;
    };
    std::vector<std::string> opened = led("002:002", session);
    opened.insert(opened.begin(), "002:002  usb_open() = ok");
    // The empty first bus puts the splicer at 002:002. The trace learns an address from the open,
    // so a watcher set later shows "?" instead. A failed open leaves a single line, and its
    // expected text stops where libusb's own wording begins.
    const Case cases[] = {
        {"the splicer at 002:002", {{}, {splicer}}, true, opened},
        {"a splicer opened before the trace began", {{splicer}}, false, led("?", session)},
        {"an open that fails", {{{0x4711, 0x2221, false}}}, true, {"001:002  usb_open() = NULL (usb_open: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloseSplicer();
        sim::Reset();
        sim::Splicer().busses = c.busses;
        sim::Splicer().writeFailures.push_back({0, 1});
        g_traced.clear();
        WatchUsbCalls(c.watchedFromTheOpen ? Collect : nullptr);
        if (Open()) {
            // For the second case the trace starts here, after the open; for the first this sets
            // the same watcher again.
            WatchUsbCalls(Collect);
            m_device->Configure();
            m_device->Claim();
            const uint8_t block[64] = {};
            uint8_t frameBlock[64];
            BulkWriteRetry(g_pUsbDev, kBulkOutEndpoint, block, 64, 500000);
            BulkReadRetry(g_pUsbDev, kBulkInEndpoint, frameBlock, 64, 50000);
            m_device->Close();
        }
        // Takes the watcher off, so that closing and opening in later cases and tests is not
        // collected.
        WatchUsbCalls(nullptr);
        // The open's failure is libusb's own sentence, whatever it says after the call's name.
        ASSERT_EQ(g_traced.size(), c.lines.size());
        // The sizes were asserted equal above, so the index is valid in both lists.
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_TRUE(g_traced[i].starts_with(c.lines[i])) << g_traced[i];
    }
    // Without a watcher nothing is traced.
    sim::Reset();
    g_traced.clear();
    ASSERT_TRUE(Open());
    m_device->Close();
    EXPECT_TRUE(g_traced.empty());
}

TEST(UsbFailureTest, OnlyResultsAUserCanActOnHaveACause)
{
    const std::string permission = "permission denied: install 60-tarvel.rules or join the plugdev group, see README";
    // Causes belong to negative results. A positive one is a count of bytes, so EACCES without its
    // minus sign gives no line, just as 64 does.
    const std::pair<int, std::string> cases[] = {
        {-EACCES, permission},
        {-EPERM, permission},
        {-EIO, ""},
        {-ETIMEDOUT, ""},
        {-ENODEV, "the splicer is gone: it was unplugged or switched off"},
        {-EBUSY, "busy: another program holds its interface"},
        {0, ""},
        {EACCES, ""},
        {64, ""},
    };
    for (const auto& [result, line] : cases)
        EXPECT_EQ(FailureCauseLine(result), line) << result;
}

// A retry or two is said plainly; from the third on the cable and hub get the blame.
TEST(UsbFailureTest, RetriesPointAtTheCableAndHubFromTheThird)
{
    // 1 alone takes the singular, and 2 and 3 stand on either side of the point where the advice
    // begins.
    const std::pair<uint64_t, std::string> cases[] = {
        {1, "1 retry"},
        {2, "2 retries"},
        {3, "3 retries: check the cable and hub"},
        {1200, "1200 retries: check the cable and hub"},
    };
    for (const auto& [retries, text] : cases)
        EXPECT_EQ(RetriesText(retries), text);
}

}  // namespace

// Who each splicer is, from sysfs alone: nothing is opened to learn it.
TEST_F(UsbLinkTest, EachSplicerIsKnownByItsSerialAndPortWithoutAnOpen)
{
    // A byte that is not UTF-8, a control character, then "A" and a Chinese character.
    const std::string oddSerial("\xFF\x01\x41\xE4\xB8\xAD", 6);
    // An entry without a port gets one from its bus and its place there: the second device on bus
    // 1 becomes 1-2, the first on bus 2 becomes 2-1.
    sim::Splicer().busses = {{sim::DeviceEntry{.serial = "SN-B7", .port = "1-1.4"}, sim::DeviceEntry{}},
        {sim::DeviceEntry{.serial = oddSerial}}};
    const std::vector<SplicerIdentity> found = FindSplicers();
    const std::vector<SplicerIdentity> expected
        = {{{1, 2}, "1-1.4", "SN-B7"}, {{1, 3}, "1-2", std::nullopt}, {{2, 2}, "2-1", oddSerial}};
    EXPECT_EQ(found, expected);
    // The search may scan the busses, but a call that contains usb_open fails the test.
    for (const std::string& call : sim::Calls())
        EXPECT_EQ(call.find("usb_open"), std::string::npos) << call;
    // The name is the serial with the address in brackets, or the bare address when there is no
    // serial.
    EXPECT_EQ(SplicerName(found[0]), "SN-B7 (001:002)");
    EXPECT_EQ(SplicerName(found[1]), "001:003");
    // A byte that is not UTF-8 and a control character are shown so that they can be typed back.
    EXPECT_EQ(SplicerName(found[2]), "\\xFF\\x01A\xE4\xB8\xAD (002:002)");
    // A splicer whose sysfs folder is gone has neither, and its job goes on.
    EXPECT_EQ(IdentityOf({3, 9}), (SplicerIdentity{{3, 9}, {}, std::nullopt}));
}

TEST_F(UsbLinkTest, AChoiceFindsOneSplicerNoneOrSaysWhichShareASerial)
{
    // Two splicers share SN-1, one has no serial, and the last serial ends in the byte 0x7F, which
    // a user can type only as an escape.
    const std::vector<SplicerIdentity> splicers = {{{1, 2}, "1-1", "SN-1"}, {{1, 3}, "1-2", "SN-1"},
        {{1, 4}, "1-3", std::nullopt}, {{1, 5}, "1-4", std::string("A\x7F", 2)}};
    struct Case {
        const char* given;
        ChoiceFound::Status status;
        std::vector<DeviceAddress> matches;
    };
    // A bare value is read as an address; a port or a serial needs its prefix. In "serial=A\x7F"
    // the typed backslash, x, 7 and F are turned back into one byte before comparing, which finds
    // 001:005.
    const Case cases[] = {
        {"001:004", ChoiceFound::Status::Found, {{1, 4}}},
        {"port=1-3", ChoiceFound::Status::Found, {{1, 4}}},
        {"serial=SN-1", ChoiceFound::Status::Ambiguous, {{1, 2}, {1, 3}}},
        {"serial=A\\x7F", ChoiceFound::Status::Found, {{1, 5}}},
        {"serial=SN-2", ChoiceFound::Status::Absent, {}},
        {"port=1-9", ChoiceFound::Status::Absent, {}},
        // An address is never taken for a serial, nor a serial for an address.
        {"serial=001:002", ChoiceFound::Status::Absent, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const std::optional<SplicerChoice> choice = ParseSplicerChoice(c.given);
        ASSERT_TRUE(choice);
        const ChoiceFound found = FindChosen(*choice, splicers);
        EXPECT_EQ(found.status, c.status);
        // Addresses are compared in order, so the matches must keep the order of the splicer list.
        std::vector<DeviceAddress> addresses;
        for (const SplicerIdentity& splicer : found.matches)
            addresses.push_back(splicer.address);
        EXPECT_EQ(addresses, c.matches);
    }
    // Dereferenced without a check, because the loop above has already asserted that this text
    // parses; the same holds for "port=1-9" below.
    const SplicerChoice shared = *ParseSplicerChoice("serial=SN-1");
    EXPECT_EQ(ChoiceFailure(shared, FindChosen(shared, splicers)),
        "serial SN-1 is shared by more than one splicer, at ports 1-1, 1-2");
    const SplicerChoice absent = *ParseSplicerChoice("port=1-9");
    EXPECT_EQ(ChoiceFailure(absent, FindChosen(absent, splicers)), "no splicer with port 1-9 is connected");
    // A prefix with nothing after it is refused, and so is a serial or port without its prefix:
    // "1-3" is not guessed to be a port.
    for (const char* refused : {"serial=", "port=", "SN-1", "1-3", ""})
        EXPECT_FALSE(ParseSplicerChoice(refused)) << refused;
}
