// SPDX-License-Identifier: Apache-2.0
#include "support/SimTranscript.h"
#include "usb/LiveTransfer.h"
#include "usb/SplicerLine.h"
#include "usb/TransferPace.h"
#include "usb/UpdateStream.h"
#include "usb/UsbLink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>
#include <optional>
#include <utility>

namespace {

// The bytes step by 7 modulo 256, so neighbouring 64-byte blocks differ by 192 in each position
// and a swapped or repeated neighbour shows. Blocks four apart are identical, since the pattern
// repeats after 256 bytes.
std::vector<uint8_t> Data(size_t length)
{
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    return data;
}

// Builds the expected header by hand, 60 fill bytes and then the count bytes, so the tests do not
// lean on BuildUpdateHeader. Callers pass four count bytes to reach the 64 of a full block.
std::vector<uint8_t> Header(uint8_t fill, std::initializer_list<uint8_t> count)
{
    std::vector<uint8_t> header(60, fill);
    for (const uint8_t byte : count)
        header.push_back(byte);
    return header;
}

struct Sent {
    bool ok = false;
    std::vector<std::string> notifications;
    TransferOutcome outcome;
};

// Runs one stream and turns its announcements into names. For 200 bytes the count is 4, so events
// 0 to 4 become header, 0, 1, 2 and final. An announcement for the end block would add a stray
// "4", which the expected lists would catch.
Sent Send(uint8_t mode, const std::vector<uint8_t>& data, const CancelCheck& cancelled = {})
{
    Sent sent;
    // The header, the data blocks but the last from 0, then the final transfer with the last.
    const uint32_t count = UpdateBlockCount(static_cast<uint32_t>(data.size()));
    // The event counter lives inside the closure, hence the mutable, while the names go by
    // reference into the local result, which outlives the call.
    const auto announce = [&, event = uint32_t{0}]() mutable {
        sent.notifications.push_back(event == 0 ? "header"
                : event == count                ? std::string("final")
                                                : std::to_string(event - 1));
        ++event;
    };
    sent.outcome = SendUpdateStream(g_pUsbDev, mode, data, {announce, cancelled});
    sent.ok = sent.outcome.done();
    return sent;
}

class UpdateStreamTest : public testing::Test {
protected:
    // The reset comes before the open so that the session starts on a fresh simulator. The calls
    // are cleared after it, so that a test sees just what the stream did. A failed open here skips
    // the test body.
    void SetUp() override
    {
        sim::Reset();
        ASSERT_TRUE(Open());
        sim::ClearCalls();
    }
    void TearDown() override { CloseSplicer(); }

    // The new session is opened before the assignment drops an old one, so a test that reopens
    // must call CloseSplicer first or two sessions overlap.
    bool Open()
    {
        m_device = OpenSplicer();
        return m_device.has_value();
    }
    // Every handle a test opens is closed, before the simulated splicer is reset for the next case.
    void CloseSplicer() { m_device.reset(); }

    std::optional<DeviceSession> m_device;
};

TEST_F(UpdateStreamTest, BlockCountAndFillBytes)
{
    // The count rounds up: 64 bytes fill one block and 65 need two. The largest length guards
    // against overflow, because adding 63 to it in 32 bits would wrap to 62 and give 0 blocks.
    const std::pair<uint32_t, uint32_t> counts[]
        = {{0, 0}, {1, 1}, {64, 1}, {65, 2}, {128, 2}, {200, 4}, {300 * 64, 300}, {0xFFFFFFFF, 0x4000000}};
    for (const auto& [length, count] : counts)
        EXPECT_EQ(UpdateBlockCount(length), count) << length;
    // Modes 0 to 3 have a fill byte of their own; the higher modes tried here share 0x5A.
    const std::pair<uint8_t, uint8_t> fills[]
        = {{0, 0x55}, {1, 0xAA}, {2, 0x33}, {3, 0x22}, {4, 0x5A}, {7, 0x5A}, {255, 0x5A}};
    for (const auto& [mode, fill] : fills)
        EXPECT_EQ(UpdateFillByte(mode), fill) << int(mode);
    // 300 is 0x012C, so the count is stored low byte first as 2C 01 00 00.
    const Block header = BuildUpdateHeader(1, 300);
    EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.end()), Header(0xAA, {0x2C, 0x01, 0x00, 0x00}));
    // Four different bytes pin the place of each one, which 300 cannot do with its two zero high
    // bytes.
    const Block big = BuildUpdateHeader(3, 0x12345678);
    EXPECT_EQ(std::vector<uint8_t>(big.begin() + 60, big.end()), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
}

// Each case: the transfers on the wire as (length, time-out) and the notifications.
struct StreamCase {
    const char* name;
    uint8_t mode;
    size_t length;
    std::vector<uint8_t> header;
    // Includes the header at the front and the end block at the back, so the list has two more
    // entries than the file has blocks.
    std::vector<std::pair<int, int>> transfers;
    // One entry fewer than the transfers, since the end block is sent without an announcement.
    std::vector<std::string> notifications;
};

TEST_F(UpdateStreamTest, StreamsOnTheWire)
{
    // 200 bytes split into three blocks of 64 and a final transfer of 8. Data blocks before the
    // final one get 50000 ms; the header, the final transfer and the end block get 500000 ms. A
    // file of exact multiples keeps a full last block as its final transfer, with no empty one
    // after it.
    const StreamCase cases[] = {
        {"200 bytes, mode 1", 1, 200, Header(0xAA, {4, 0, 0, 0}),
            {{64, 500000}, {64, 50000}, {64, 50000}, {64, 50000}, {8, 500000}, {64, 500000}},
            {"header", "0", "1", "2", "final"}},
        {"64 bytes: no data block, final transfer of 64 with the long time-out", 1, 64, Header(0xAA, {1, 0, 0, 0}),
            {{64, 500000}, {64, 500000}, {64, 500000}}, {"header", "final"}},
        {"65 bytes", 1, 65, Header(0xAA, {2, 0, 0, 0}), {{64, 500000}, {64, 50000}, {1, 500000}, {64, 500000}},
            {"header", "0", "final"}},
        {"128 bytes: full final transfer", 1, 128, Header(0xAA, {2, 0, 0, 0}),
            {{64, 500000}, {64, 50000}, {64, 500000}, {64, 500000}}, {"header", "0", "final"}},
        {"1 byte", 1, 1, Header(0xAA, {1, 0, 0, 0}), {{64, 500000}, {1, 500000}, {64, 500000}}, {"header", "final"}},
        {"mode 2 with 100 bytes", 2, 100, Header(0x33, {2, 0, 0, 0}),
            {{64, 500000}, {64, 50000}, {36, 500000}, {64, 500000}}, {"header", "0", "final"}},
        {"mode 7 fills with 0x5A", 7, 10, Header(0x5A, {1, 0, 0, 0}), {{64, 500000}, {10, 500000}, {64, 500000}},
            {"header", "final"}},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The session is closed before the reset and opened again after it, so no case inherits
        // received bytes or a handle from the one before.
        CloseSplicer();
        sim::Reset();
        ASSERT_TRUE(Open());
        sim::ClearCalls();
        const std::vector<uint8_t> data = Data(c.length);
        const Sent sent = Send(c.mode, data);
        EXPECT_TRUE(sent.ok);
        EXPECT_EQ(sent.notifications, c.notifications);

        const std::vector<BulkTransfer> writes = BulkWrites();
        std::vector<std::pair<int, int>> shape;
        for (const BulkTransfer& write : writes) {
            shape.emplace_back(write.length, write.timeout);
            // Bit 7 of a USB endpoint address is clear for transfers from host to device, so 0x02
            // is an output endpoint.
            EXPECT_EQ(write.endpoint, 0x02);
        }
        EXPECT_EQ(shape, c.transfers);

        // Header, the data exactly as given, end block: nothing padded, nothing dropped.
        std::vector<uint8_t> expected = c.header;
        expected.insert(expected.end(), data.begin(), data.end());
        // The end block is 64 bytes of 0xFF. For 200 bytes of data the splicer has then received
        // 64 + 200 + 64 = 328 bytes.
        expected.insert(expected.end(), 64, 0xFF);
        EXPECT_EQ(sim::Splicer().received, expected);
    }
}

TEST_F(UpdateStreamTest, ThreeHundredBlocks)
{
    // 19195 bytes make 299 full blocks and a final transfer of 59. With the header and the end
    // block that is 302 writes, and 300 blocks need the second byte of the header's count.
    const Sent sent = Send(1, Data(300 * 64 - 5));
    ASSERT_TRUE(sent.ok);
    const std::vector<BulkTransfer> writes = BulkWrites();
    ASSERT_EQ(writes.size(), 302u);
    EXPECT_EQ(std::vector<uint8_t>(writes[0].bytes.begin() + 60, writes[0].bytes.end()),
        (std::vector<uint8_t>{0x2C, 0x01, 0x00, 0x00}));
    ASSERT_EQ(sent.notifications.size(), 301u);
    // Index 0 is the header, so data block n sits at index n + 1 and the last one before the final
    // transfer is 298.
    EXPECT_EQ(sent.notifications[299], "298");
    EXPECT_EQ(sent.notifications.back(), "final");
    EXPECT_EQ(writes[300].length, 59);
}

TEST_F(UpdateStreamTest, FailureOnDataBlockFiveStopsTheStream)
{
    // The pair reads as transfers that succeed first, then attempts that fail. Fifty failures use
    // up the attempts one transfer gets, so the stream gives up instead of recovering.
    sim::Splicer().writeFailures.push_back({6, 50});  // the header is transfer 0
    const std::vector<uint8_t> data = Data(640);
    const Sent sent = Send(1, data);
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.outcome.status, TransferOutcome::Status::Failed);
    EXPECT_EQ(sent.outcome.libusbResult, -EIO);
    // The header and data blocks 0 to 4 count as completed; the failing block does not.
    EXPECT_EQ(sent.outcome.completed, 6u);
    EXPECT_EQ(sent.notifications, (std::vector<std::string>{"header", "0", "1", "2", "3", "4"}));
    const std::vector<BulkTransfer> writes = BulkWrites();
    ASSERT_EQ(writes.size(), 6u + 50u);
    // Each retry must send the same 64 bytes again, here offsets 320 to 383 of the data, and must
    // not move on to the next block.
    for (size_t i = 6; i < writes.size(); ++i) {
        EXPECT_LT(writes[i].result, 0);
        EXPECT_EQ(writes[i].bytes, std::vector<uint8_t>(data.begin() + 320, data.begin() + 384));
    }
}

// An announcement follows a transfer that succeeded, so a header that fails on all 50 attempts
// leaves the list empty and no data is sent.
TEST_F(UpdateStreamTest, FailureOnTheHeaderSendsNothingElse)
{
    sim::Splicer().writeFailures.push_back({0, 50});
    const Sent sent = Send(1, Data(200));
    EXPECT_FALSE(sent.ok);
    EXPECT_TRUE(sent.notifications.empty());
    EXPECT_EQ(BulkWrites().size(), 50u);
    EXPECT_TRUE(sim::Splicer().received.empty());
}

TEST_F(UpdateStreamTest, TheFailingTransfersResultReachesTheCaller)
{
    for (const int result : {-EACCES, -EPERM, -ETIMEDOUT}) {
        // Transfers count from 0, so the index of the failing one is also the number completed
        // before it.
        for (const uint32_t failing : {0u, 2u, 5u}) {  // header, a data block, the end block of 200 bytes
            SCOPED_TRACE(testing::Message() << result << " on transfer " << failing);
            CloseSplicer();
            sim::Reset();
            ASSERT_TRUE(Open());
            sim::Splicer().failureResult = result;
            sim::Splicer().writeFailures.push_back({failing, 50});
            const Sent sent = Send(1, Data(200));
            EXPECT_FALSE(sent.ok);
            EXPECT_EQ(sent.outcome.libusbResult, result);
            EXPECT_EQ(sent.outcome.completed, failing);
        }
    }
}

TEST_F(UpdateStreamTest, AShortWriteEndsTheStreamAtOnceAndIsNeverRetried)
{
    // A retry could hand the splicer bytes it already took: the stream ends at the short write.
    struct Case {
        const char* name;
        uint32_t transfer;  // 0 the header, 5 the end block of 200 bytes
        // The bytes the write reports as moved, which is also what the outcome carries as its
        // result.
        int moved;
        int asked;
        // Counts the 64 header bytes too: 64 + 3 * 64 = 256 before the final transfer, and 8 more
        // before the end block.
        size_t takenBefore;  // the bytes of the transfers before it
    };
    const Case cases[] = {
        {"the header moves nothing", 0, 0, 64, 0},
        {"data block 2 moves 40 bytes", 2, 40, 64, 128},
        {"the final transfer of 8 bytes moves 7", 4, 7, 8, 256},
        {"the end block moves 63 bytes", 5, 63, 64, 264},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloseSplicer();
        sim::Reset();
        ASSERT_TRUE(Open());
        // shortBy takes the number of bytes moved, not the number missing: 7 for the final
        // transfer of 8 gives a result of 7. With 50 attempts set to come short, a retry would
        // show up as extra writes.
        sim::Splicer().writeFailures.push_back({.afterSuccesses = c.transfer, .attempts = 50, .shortBy = c.moved});
        const Sent sent = Send(1, Data(200));
        EXPECT_FALSE(sent.ok);
        EXPECT_TRUE(sent.outcome.cameShort());
        // A header that moves nothing gives 0, the same value a finished stream reports, so the
        // status and not this number tells the two apart.
        EXPECT_EQ(sent.outcome.libusbResult, c.moved);
        EXPECT_EQ(sent.outcome.asked, c.asked);
        EXPECT_EQ(sent.outcome.completed, c.transfer);
        EXPECT_EQ(sent.outcome.retries, 0u);
        const std::vector<BulkTransfer> writes = BulkWrites();
        ASSERT_EQ(writes.size(), c.transfer + 1u) << "one attempt of the short transfer, and nothing after it";
        EXPECT_EQ(writes.back().result, c.moved);
        EXPECT_EQ(sim::Splicer().received.size(), c.takenBefore + size_t(c.moved));
    }
}

TEST_F(UpdateStreamTest, RecoveredFailuresShowOnlyAsRetries)
{
    // 49 failures leave just the 50th and last attempt to succeed, the edge at which a transfer
    // still recovers.
    sim::Splicer().writeFailures.push_back({2, 49});
    const Sent sent = Send(2, Data(200));
    EXPECT_TRUE(sent.ok);
    EXPECT_EQ(sent.outcome.libusbResult, 0);
    // Six transfers complete but five are announced, because the end block counts here without a
    // notification.
    EXPECT_EQ(sent.outcome.completed, 6u);
    EXPECT_EQ(sent.outcome.retries, 49u);
    EXPECT_EQ(sent.notifications, (std::vector<std::string>{"header", "0", "1", "2", "final"}));
}

TEST_F(UpdateStreamTest, RetriesCountTheFailedAttemptsThatALaterAttemptMadeGood)
{
    // 200 bytes: header (transfer 0), three data blocks, the final transfer, the end block (5).
    struct Case {
        const char* name;
        std::vector<sim::TransferFailure> failures;
        TransferOutcome::Status status;
        uint64_t retries;
    };
    // In the second case the retries add up over the transfers, 2 + 3 + 1 + 4 = 10. In the third
    // the two failures of transfer 1 count, while the 50 of transfer 3 were never made good.
    const Case cases[] = {
        {"none", {}, TransferOutcome::Status::Done, 0},
        {"header, a data block, the final transfer and the end block", {{0, 2}, {2, 3}, {3, 1}, {5, 4}},
            TransferOutcome::Status::Done, 10},
        {"a transfer whose 50 attempts all fail adds none", {{1, 2}, {3, 50}}, TransferOutcome::Status::Failed, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloseSplicer();
        sim::Reset();
        // The failures are queued after the reset and before the open, so their indices match the
        // stream's transfers as long as opening sends no bulk write of its own.
        sim::Splicer().writeFailures = c.failures;
        ASSERT_TRUE(Open());
        const Sent sent = Send(1, Data(200));
        EXPECT_EQ(sent.outcome.status, c.status);
        EXPECT_EQ(sent.outcome.retries, c.retries);
    }

    // Failed attempts that a stop cut short were made good by nothing.
    CloseSplicer();
    sim::Reset();
    sim::Splicer().writeFailures = {{0, 3}, {2, 50}};
    ASSERT_TRUE(Open());
    int asked = 0;
    // The header takes checks 1 to 4, block 0 takes check 5, and block 1 fails after checks 6 to
    // 9. Check 10 stops the stream, so those four failures are left out and the header's three
    // remain.
    const Sent stopped = Send(1, Data(200), [&](int) { return ++asked == 10; });
    EXPECT_EQ(stopped.outcome.status, TransferOutcome::Status::Cancelled);
    EXPECT_EQ(stopped.outcome.retries, 3u);
}

TEST_F(UpdateStreamTest, AcknowledgedBlocksLeaveOutTheHeaderAndTheEndBlock)
{
    // A file of 4 blocks: transfers 0 (header) to 5 (end block).
    const std::pair<uint64_t, uint32_t> cases[] = {{0, 0}, {1, 0}, {2, 1}, {4, 3}, {5, 4}, {6, 4}};
    for (const auto& [completed, blocks] : cases)
        EXPECT_EQ(AcknowledgedBlocks(completed, 4), blocks) << completed;
}

TEST_F(UpdateStreamTest, ACancelStopsBeforeTheNextAttemptAndSaysWhere)
{
    // 200 bytes: header, three data blocks, final transfer, end block. The check is asked before
    // every attempt and says stop when asked for the `stopAt`-th time.
    struct Case {
        const char* name;
        // Zero makes the queued failure fail nothing, so one table serves the cases with and
        // without retries.
        uint32_t failingAttempts;  // of transfer 2, the second data block
        int stopAt;
        uint64_t completed;
        size_t attempts;
    };
    // In the last case checks 1 and 2 pass the header and block 0, checks 3 and 4 each let a
    // failing attempt through, and check 5 stops. That leaves 2 completed transfers but 4
    // attempts.
    const Case cases[] = {
        {"before the header", 0, 1, 0, 0},
        {"after two data blocks", 0, 4, 3, 3},
        {"before the end block", 0, 6, 5, 5},
        {"between the retries of a failing block", 50, 5, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloseSplicer();
        sim::Reset();
        sim::Splicer().writeFailures.push_back({2, c.failingAttempts});
        ASSERT_TRUE(Open());
        sim::ClearCalls();
        int asked = 0;
        const Sent sent = Send(1, Data(200), [&](int) { return ++asked == c.stopAt; });
        EXPECT_EQ(sent.outcome.status, TransferOutcome::Status::Cancelled);
        EXPECT_EQ(sent.outcome.completed, c.completed);
        EXPECT_EQ(BulkWrites().size(), c.attempts);
    }
}

// Empty data has no block to serve as the final transfer, so the refusal comes before the header
// and no call reaches the simulator.
TEST_F(UpdateStreamTest, EmptyDataIsRefusedWithoutATransfer)
{
    const Sent sent = Send(1, {});
    EXPECT_FALSE(sent.ok);
    EXPECT_TRUE(sent.notifications.empty());
    EXPECT_TRUE(sim::Calls().empty());
}

// The line both front ends draw while a transfer runs: the job named, the time left as what the
// blocks still to go take at the rate so far, attempts counted while a block is tried again (the
// pace held meanwhile, the cable hint from the third failed attempt), and how long a wait or a stop
// can still take.
TEST(LiveTransferLineTest, ItSaysWhereTheTransferStandsAndHowLongItCanTake)
{
    // The last field tells whether a header and an end block surround the blocks. With it, 4097
    // completed transfers mean 4096 blocks; without it, 10 completed mean 10 blocks and the wait
    // is for block 11.
    const TransferSubject update{{1, 2}, "program update", 16384, 64, true};
    const TransferSubject frame{{1, 3}, "frame read-back", 4800, 64, false};
    struct Case {
        // A reference, so both subjects must be declared before the table and outlive it.
        const TransferSubject& subject;
        // With 4096 blocks of 64 bytes in 5.0 paced seconds the rate is 51.2 KiB/s, and the 12288
        // blocks left take 15 s. A wait of 1.5 s still shows progress, while 3.0 s shows the
        // waiting text. When stopping, 50 s less 12 s waited leaves 0:38, and a wait beyond the
        // time-out shows 0:00 instead of a negative time.
        TransferLook look;
        const char* line;
    };
    // completed, attempt, failed attempts, waited, paced, time-out, stopping
    const Case cases[] = {
        {update, {0, 1, 0, 0.1, 0, 500000, false}, "001:002  program update  0 %  0 of 16384 blocks"},
        {update, {4097, 1, 0, 0, 5.0, 50000, false},
            "001:002  program update  25 %  4096 of 16384 blocks  51 KiB/s  0:15 left"},
        {update, {16385, 1, 0, 0, 20.0, 500000, false},
            "001:002  program update  100 %  16384 of 16384 blocks  51 KiB/s  0:00 left"},
        // Tried again: the pace is the one the last block left, whatever time passed since.
        {update, {4097, 2, 1, 1.5, 5.0, 50000, false},
            "001:002  program update  25 %  4096 of 16384 blocks  51 KiB/s  0:15 left  attempt 2 of 50"},
        {update, {4097, 3, 5, 0.5, 5.0, 50000, false},
            "001:002  program update  25 %  4096 of 16384 blocks  51 KiB/s  0:15 left  attempt 3 of 50: check the "
            "cable and hub"},
        {update, {0, 1, 0, 12.0, 0, 500000, false},
            "001:002  program update  waiting for the splicer to answer the header: 0:12 so far, up to 8:20 per "
            "attempt"},
        {update, {500, 3, 2, 12.0, 9.0, 50000, false},
            "001:002  program update  waiting for the splicer to answer block 500 of 16384, attempt 3 of 50: 0:12 so "
            "far, up to 0:50 per attempt"},
        {update, {16385, 1, 0, 3.0, 9.0, 500000, false},
            "001:002  program update  waiting for the splicer to answer the end block: 0:03 so far, up to 8:20 per "
            "attempt"},
        {frame, {10, 1, 0, 4.0, 1.0, 50000, false},
            "001:003  frame read-back  waiting for the splicer to answer block 11 of 4800: 0:04 so far, up to 0:50 "
            "per attempt"},
        {update, {500, 1, 0, 12.0, 9.0, 50000, true},
            "001:002  program update  stopping: the splicer has up to 0:38 to answer this attempt"},
        {update, {500, 1, 0, 70.0, 9.0, 50000, true},
            "001:002  program update  stopping: the splicer has up to 0:00 to answer this attempt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LiveTransferLine(c.subject, c.look), c.line);
}

// What the watch counts is what a display reads: events and attempts, a block tried again, and
// the failed attempts over the whole transfer.
TEST(LiveTransferTest, ItCountsTheEventsAndTheAttemptsOfEachTransfer)
{
    LiveTransfer live;
    const TransferWatch watch = live.Watch([](int) { return false; });
    // Stands in for the sender, which asks the check before each attempt and passes that attempt's
    // time-out. The watch counts attempts from these questions alone.
    const auto attempt = [&](int times) {
        for (int i = 0; i < times; ++i)
            EXPECT_FALSE(watch.cancelled(50000));
    };
    // Nothing has been asked yet, so no attempt is under way.
    EXPECT_EQ(live.Look(false).attempt, 0u);
    attempt(1);  // the header, at once
    watch.announce();
    // Three questions with no announcement between them mean that the first two attempts failed,
    // so the attempt is 3 and the failures are 2.
    attempt(3);  // block 1, tried three times
    TransferLook look = live.Look(false);
    EXPECT_EQ(look.completed, 1u);
    EXPECT_EQ(look.attempt, 3u);
    EXPECT_EQ(look.failedAttempts, 2u);
    EXPECT_EQ(look.timeoutMs, 50000);
    watch.announce();
    // The announcement starts the attempt count afresh, while the failures of block 1 stay in the
    // total.
    attempt(1);  // block 2
    look = live.Look(true);
    EXPECT_EQ(look.completed, 2u);
    EXPECT_EQ(look.attempt, 1u);
    EXPECT_EQ(look.failedAttempts, 2u);
    EXPECT_TRUE(look.stopping);
    EXPECT_EQ(live.Announced(), 2u);
    // The watch hands on the answer of the check it wraps, so counting does not swallow a stop.
    EXPECT_TRUE(live.Watch([](int) { return true; }).cancelled(0));
}

}  // namespace
