// SPDX-License-Identifier: Apache-2.0
#include "dialog/HistoryWindow.h"
#include "dialog/Static.h"
#include "files/Sha256.h"
#include "formats/Json.h"
#include "support/CommandFixture.h"
#include "support/HistoryJobs.h"
#include "support/ScopedVariable.h"
#include "support/SimTranscript.h"
#include "usb/UpdateTexts.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs update commands against the simulated splicer and records what the dialog shows on the way.
// Every text set on control 1005 is kept in order, and each text that is a bare number also stores
// where the progress bar stood at that moment. Tests then compare these records with the bytes and
// USB calls the simulator collected. The recording is hooked up in SetUp(), after the base class's
// own, because it needs the dialog to exist.
class UpdateCommandTest : public CommandFixture {
protected:
    void SetUp() override
    {
        CommandFixture::SetUp();
        connect1005();
    }

    // A file of `length` bytes that differ from their neighbours, so a shifted block is seen.
    QString MakeFile(const QString& name, size_t length) const
    {
        std::vector<uint8_t> bytes(length);
        // Each byte is 13 more than the one before, modulo 256, so a block starts 64 higher than
        // the last: block 0 begins with 1, block 1 with 64 * 13 + 1 = 833, which is 65. The
        // pattern repeats every 256 bytes, that is every four blocks.
        for (size_t i = 0; i < length; ++i)
            bytes[i] = uint8_t(i * 13 + 1);
        return WriteFile(name, bytes);
    }

    // Keeps the calls in the order they were made, so the result can be compared as a whole with
    // kClosed or OpenedThen(). Searching with rfind() at position 0 matches the start of a line
    // alone, which drops every line beginning with "usb_bulk".
    std::vector<std::string> DeviceCallsExceptTransfers() const
    {
        std::vector<std::string> calls;
        for (const std::string& line : sim::Calls())
            if (line.rfind("usb_bulk", 0) != 0)
                calls.push_back(line);
        return calls;
    }

    // Builds the whole text that control 1003 holds once the header data is known; its parts are
    // separated by carriage returns. The size is in whole KiB rounded down while blocks are
    // rounded up, so 1025 bytes give kib 1 and blocks 17.
    static QString Accumulated(const QString& path, int kib, int blocks)
    {
        return QStringLiteral("Success opening device!\r") + path
            + QStringLiteral("\rfile size  is %1 Kbyte !\r\r").arg(kib)
            + QStringLiteral("transfer block number is %1 blocks! \r").arg(blocks);
    }

    // This list and positionAtIndex grow with every update run on the same dialog, so a test that
    // loops over cases and checks them has to clear them at the start of each pass.
    std::vector<QString> lowerTexts;  // every text 1005 was given, in order
    std::vector<int> positionAtIndex;  // the bar's position when each index appeared

private:
    void connect1005()
    {
        auto* lower = dlg->findChild<CStatic*>(QStringLiteral("control1005"));
        // A lambda connected without a receiver runs directly inside the emitting call. The
        // position is therefore read before the command goes on to its next step of the bar, which
        // is why index 0 pairs with position 0 and not 1.
        QObject::connect(lower, &CStatic::windowTextSet, [this](const QString& text) {
            lowerTexts.push_back(text);
            bool isIndex = false;
            // toInt() accepts the text only if the whole of it is a number, so "2" counts as a
            // block index and " total number is 200" does not.
            text.toInt(&isIndex);
            if (isIndex)
                positionAtIndex.push_back(dlg->Progress().GetPos());
        });
    }
};

// The calls that open a splicer, up to a claimed interface, exactly as the simulator logs them.
// Any change in the order or number of calls made while opening breaks each comparison built on
// this list.
const std::vector<std::string> kOpened = {"usb_init", "usb_find_busses -> 1", "usb_find_devices -> 1",
    "usb_open 4711:2221 -> ok", "usb_set_configuration 1 -> 0", "usb_claim_interface 0 -> 0"};
std::vector<std::string> OpenedThen(std::initializer_list<std::string> more)
{
    std::vector<std::string> calls = kOpened;
    calls.insert(calls.end(), more);
    return calls;
}
// It is built from kOpened and so must stay below it: objects at namespace scope in one file are
// initialised in the order they are written. It is the full list for a run that opens the device
// and closes it with success, transfers left out.
const std::vector<std::string> kClosed = OpenedThen({"usb_release_interface 0 -> 0", "usb_close -> 0"});

// With no bus to search, the command ends before the chooser: the call list stops after the device
// search, with no open and so no close either. The same words reach the upper text, the global
// status and the one box.
TEST_F(UpdateCommandTest, NoDevice)
{
    sim::Splicer().busses.clear();
    dlg->OnCommand(1006);
    EXPECT_EQ(dlg->GetDlgItemText(1003), QStringLiteral("ERROR opening device!"));
    EXPECT_EQ(dlg->GetDlgItemText(1005), QString());
    EXPECT_EQ(g_strStatus, QStringLiteral("ERROR opening device!"));
    EXPECT_EQ(prompts->BoxTexts(), std::vector<QString>{QStringLiteral("ERROR opening device!")});
    EXPECT_TRUE(prompts->choosers.empty());
    EXPECT_EQ(sim::Calls(), (std::vector<std::string>{"usb_init", "usb_find_busses -> 0", "usb_find_devices -> 0"}));
}

// The device is opened before the chooser appears, so cancelling has to release and close it
// again. The result of that close is told in control 1005 alone; even a failing close brings up no
// box.
TEST_F(UpdateCommandTest, CancelClosesTheDeviceAndLeavesTheBar)
{
    for (const bool closeFails : {false, true}) {
        SCOPED_TRACE(closeFails ? "close fails" : "close succeeds");
        // Reset() comes before the arrangement, as it also puts the simulated splicer's settings
        // back; a failure set earlier would be lost.
        sim::Reset();
        sim::Splicer().failClose = closeFails;
        const auto& progress = dlg->Progress();
        const int posBefore = progress.GetPos();
        Run(1006, {std::nullopt});
        EXPECT_EQ(dlg->GetDlgItemText(1003), QStringLiteral("Success opening device!"));
        EXPECT_EQ(dlg->GetDlgItemText(1005),
            closeFails ? QStringLiteral(" Close Device Failed!") : QStringLiteral("Close Device Success! "));
        EXPECT_EQ(progress.GetPos(), posBefore);
        EXPECT_TRUE(prompts->boxes.empty());
        EXPECT_EQ(DeviceCallsExceptTransfers(),
            OpenedThen({"usb_release_interface 0 -> 0", closeFails ? "usb_close -> -5" : "usb_close -> 0"}));
        EXPECT_TRUE(BulkWrites().empty());
    }
    // The choosers pile up over both passes, and front() is the one from the first.
    const FileDialogSpec& chooser = prompts->choosers.front();
    EXPECT_EQ(chooser.kind, FileDialogKind::Open);
    EXPECT_EQ(chooser.flags, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
    EXPECT_TRUE(chooser.defaultExt.isEmpty());
    EXPECT_TRUE(chooser.filter.isEmpty());
}

// 200 bytes make 4 blocks: three of 64 bytes and a last one of 8. With the header before and the
// end block after them that is 6 writes. The blocks ahead of the last show their index, 0 to 2;
// the last one shows the total instead, and the bar ends at 4.
TEST_F(UpdateCommandTest, TwoHundredBytesEndToEnd)
{
    const QString path = MakeFile(QStringLiteral("program.bin"), 200);
    Run(1006, {path});
    EXPECT_EQ(dlg->GetDlgItemText(1003), Accumulated(path, 0, 4));
    EXPECT_EQ(lowerTexts,
        (std::vector<QString>{QString(), QStringLiteral(" please wait for transfering ......  "), QStringLiteral("0"),
            QStringLiteral("1"), QStringLiteral("2"), QStringLiteral(" total number is 200"),
            QStringLiteral(" Data transmission completion !"), QStringLiteral("Close Device Success! ")}));
    EXPECT_EQ(positionAtIndex, (std::vector<int>{0, 1, 2}));  // each index, then one step
    EXPECT_EQ(dlg->Progress().GetUpper(), 4);
    EXPECT_EQ(dlg->Progress().GetPos(), 4);
    EXPECT_EQ(g_strStatus, QStringLiteral("Close Device Success! "));
    EXPECT_TRUE(prompts->boxes.empty());
    EXPECT_EQ(DeviceCallsExceptTransfers(), kClosed);
    ASSERT_EQ(BulkWrites().size(), 6u);
    EXPECT_EQ(sim::Splicer().received[0], 0xAA);
}

TEST_F(UpdateCommandTest, SmallFilesAndTheKibLine)
{
    struct Case {
        size_t length;
        int kib;
        int blocks;
        int upper;
        // One less than the blocks, since the last block shows no index: 1023 bytes are 16 blocks
        // with 15 indices, and a file of one block shows none.
        size_t indices;
    };
    // The lengths sit on both sides of the two roundings. 64 and 1024 bytes fill their blocks
    // exactly and must not gain an empty one; 1023 is still 0 KiB though it needs 16 blocks; 1025
    // is 1 KiB but needs a 17th block for its one extra byte.
    const Case cases[]
        = {{1, 0, 1, 1, 0}, {64, 0, 1, 1, 0}, {1023, 0, 16, 16, 15}, {1024, 1, 16, 16, 15}, {1025, 1, 17, 17, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        sim::Reset();
        positionAtIndex.clear();
        lowerTexts.clear();
        const QString path = MakeFile(QStringLiteral("f%1").arg(c.length), c.length);
        Run(1010, {path});
        EXPECT_EQ(dlg->GetDlgItemText(1003), Accumulated(path, c.kib, c.blocks));
        EXPECT_EQ(positionAtIndex.size(), c.indices);
        EXPECT_EQ(dlg->Progress().GetUpper(), c.upper);
        EXPECT_EQ(dlg->Progress().GetPos(), c.upper);  // full at the end
        EXPECT_NE(std::find(lowerTexts.begin(), lowerTexts.end(), QStringLiteral(" total number is %1").arg(c.length)),
            lowerTexts.end());
    }
}

// The block counts lie on both sides of 65536, where a range held in 16 bits would wrap. For each
// the test reads the dialog's own figure and also the real QProgressBar, once half-way and once at
// the end.
TEST_F(UpdateCommandTest, TheBarShowsTheTrueFractionOfLargeUpdates)
{
    sim::SetRecording(false);
    auto* bar = dlg->findChild<QProgressBar*>(QStringLiteral("control1000"));
    for (const uint32_t blocks : {65535u, 65536u, 100000u}) {
        SCOPED_TRACE(blocks);
        sim::Reset();
        // The largest file takes 100002 transfers. Nothing below reads the call list; the sent
        // bytes are counted through the splicer's received buffer, which is filled with recording
        // off as well.
        sim::SetRecording(false);
        positionAtIndex.clear();
        const uint32_t half = blocks / 2;
        // Both start at -1, a value no check below accepts, so the test fails if the half-way
        // index never appears.
        int shownAtHalf = -1;
        int shownMaximum = -1;
        auto* lower = dlg->findChild<CStatic*>(QStringLiteral("control1005"));
        // The lambda refers to variables of this pass, so the connection must be cut before the
        // pass ends; otherwise the next update would write to variables that no longer exist.
        const QMetaObject::Connection watch
            = QObject::connect(lower, &CStatic::windowTextSet, [&](const QString& text) {
                  if (text != QString::number(half))
                      return;
                  // The widget is read after Settle(), so that it has caught up with the position
                  // the dialog set. For 65535 blocks half is 32767, and the bar must then show
                  // 32767 of 65535.
                  Settle();
                  shownAtHalf = bar->value();
                  shownMaximum = bar->maximum();
              });
        // Ten bytes short of full blocks, so the last block holds 54 bytes and still counts as
        // one: 65536 blocks are 4194294 bytes.
        const QString path = MakeFile(QStringLiteral("big%1.bin").arg(blocks), size_t{blocks} * 64 - 10);
        Run(1006, {path});
        QObject::disconnect(watch);
        EXPECT_EQ(dlg->Progress().GetLower(), 0);
        EXPECT_EQ(dlg->Progress().GetUpper(), int(blocks));
        // This must stop the test on a mismatch, because the next line indexes the list at half.
        ASSERT_EQ(positionAtIndex.size(), size_t{blocks - 1});
        EXPECT_EQ(positionAtIndex[half], int(half));
        EXPECT_EQ(shownMaximum, int(blocks));
        EXPECT_EQ(shownAtHalf, int(half));
        EXPECT_EQ(dlg->Progress().GetPos(), int(blocks));  // full at the end
        Settle();
        EXPECT_EQ(bar->minimum(), 0);
        EXPECT_EQ(bar->maximum(), int(blocks));
        EXPECT_EQ(bar->value(), int(blocks));
        EXPECT_EQ(dlg->GetDlgItemText(1005), QStringLiteral("Close Device Success! "));
        // Header, data and end block. The data part is the exact file length, so the short last
        // block is sent without padding.
        EXPECT_EQ(sim::Splicer().received.size(), 64 + size_t{blocks} * 64 - 10 + 64);
    }
}

TEST_F(UpdateCommandTest, CommandsWithoutControlsDifferOnlyInTheFillByte)
{
    const QString path = MakeFile(QStringLiteral("same.bin"), 300);
    std::vector<std::vector<uint8_t>> streams;
    std::vector<QString> upperTexts;
    for (const int command : {1002, 1004, 1006, 1010}) {
        sim::Reset();
        Run(command, {path});
        streams.push_back(sim::Splicer().received);
        upperTexts.push_back(dlg->GetDlgItemText(1003));
    }
    // In the order of the commands in the loop above, since streams[i] is compared with fills[i];
    // a command added there needs its byte at the same place here.
    const uint8_t fills[] = {0x55, 0x22, 0xAA, 0x33};
    for (size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(
            std::vector<uint8_t>(streams[i].begin(), streams[i].begin() + 60), std::vector<uint8_t>(60, fills[i]));
        // From byte 60 on each stream must equal the first one: the block count in the header, the
        // 300 data bytes and the end block do not depend on the command.
        EXPECT_TRUE(std::equal(streams[i].begin() + 60, streams[i].end(), streams[0].begin() + 60, streams[0].end()));
        EXPECT_EQ(upperTexts[i], upperTexts[0]);
    }
}

// The header each update command sends: its fill byte in bytes 0-59, then the count of data
// blocks, little-endian.
TEST_F(UpdateCommandTest, EachUpdateCommandSendsItsFillByteAndTheBlockCountInTheHeader)
{
    const QString path = MakeFile(QStringLiteral("blocks.bin"), 64 * 300 + 5);  // 301 blocks
    // 301 is 0x012D, low byte first. A count above 255 needs two bytes, so a wrong byte order
    // would show.
    const std::vector<uint8_t> count = {0x2D, 0x01, 0x00, 0x00};
    struct Case {
        int command;
        uint8_t fill;
    };
    for (const Case& c : {Case{1002, 0x55}, Case{1006, 0xAA}, Case{1010, 0x33}, Case{1004, 0x22}}) {
        SCOPED_TRACE(c.command);
        sim::Reset();
        Run(c.command, {path});
        std::vector<uint8_t> header(60, c.fill);
        header.insert(header.end(), count.begin(), count.end());
        const std::vector<uint8_t>& received = sim::Splicer().received;
        // 64 bytes of header, 19205 of data and 64 of end block. It also guards the copy of the
        // first 64 bytes below.
        ASSERT_EQ(received.size(), 64u + 64 * 300 + 5 + 64);
        EXPECT_EQ(std::vector<uint8_t>(received.begin(), received.begin() + 64), header);
    }
}

// Each transfer is tried 50 times before the command gives up. The failure then ends the update:
// one box, a closed device, and no further transfer, not even the end block.
TEST_F(UpdateCommandTest, TransferFailures)
{
    struct Case {
        const char* name;
        // How many transfers succeed first, counted over the whole update: for 200 bytes, 0 is the
        // header, 1 to 3 the full blocks, 4 the last short block and 5 the end block.
        uint32_t failingTransfer;
        // The text left standing. A block's index appears after its transfer has succeeded, so
        // when transfer 3, the block with index 2, fails, the text still reads "1".
        QString lowerText;
    };
    const Case cases[] = {
        {"header", 0, QString()},
        {"first data block", 1, QStringLiteral(" please wait for transfering ......  ")},
        {"data block 2", 3, QStringLiteral("1")},
        {"final transfer", 4, QStringLiteral("2")},
        {"end block", 5, QStringLiteral("2")},
    };
    const QString path = MakeFile(QStringLiteral("fail.bin"), 200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        prompts->boxes.clear();
        sim::Splicer().writeFailures.push_back({c.failingTransfer, 50});
        Run(1006, {path});
        EXPECT_EQ(prompts->BoxTexts(), std::vector<QString>{QStringLiteral("error writing")});
        EXPECT_EQ(dlg->GetDlgItemText(1005), c.lowerText);
        EXPECT_EQ(dlg->GetDlgItemText(1003), Accumulated(path, 0, 4));
        EXPECT_EQ(DeviceCallsExceptTransfers(), kClosed);  // closed, and no close text
        // The successful transfers plus 50 failed attempts: a failure at transfer 3 gives 53
        // writes, one at the end block 55.
        EXPECT_EQ(BulkWrites().size(), c.failingTransfer + 50);
    }
}

// The box keeps the short text "error writing" and carries the cause apart from it, and the
// splicer line shows that same cause. Rights and a busy interface get one fixed sentence wherever
// they strike; other errors name the place, and from the first data block on also say that the
// splicer holds an incomplete update.
TEST_F(UpdateCommandTest, AFailureNamesItsCauseInTheBoxAndTheSplicerLine)
{
    const QString permission = QStringLiteral(
        "Failed: no permission on 001:002: install 60-tarvel.rules or join the plugdev group, see README");
    struct Case {
        const char* name;
        int result;  // a short write's bytes moved
        uint32_t failingTransfer;
        QString cause;
        bool cameShort = false;
    };
    // Blocks in these texts count from 1, and the percentage covers the blocks already sent. A
    // failure at transfer 3 follows the header and two blocks, so it reads block 3 of 4 and 50 %;
    // one at transfer 2 reads block 2 and 25 %.
    const Case cases[] = {
        {"EACCES on the header", -EACCES, 0, permission},
        {"EPERM on data block 3", -EPERM, 3, permission},
        {"EBUSY: another program holds it", -EBUSY, 1,
            QStringLiteral("Failed: splicer 001:002 is busy: another program holds its interface")},
        {"EIO on the header", -EIO, 0,
            QStringLiteral("Failed at the header, before block 1 of 4: every attempt failed (Input/output error).")},
        {"EIO on data block 3", -EIO, 3,
            QStringLiteral("Failed at block 3 of 4 (50 %): every attempt failed (Input/output error). It holds an "
                           "incomplete update: run the update again.")},
        {"ENODEV (unplugged) on data block 3", -ENODEV, 3,
            QStringLiteral("Failed at block 3 of 4 (50 %): the splicer is gone: it was unplugged or switched off. "
                           "It holds an incomplete update: reconnect it and run the update again.")},
        {"EIO on the end block", -EIO, 5,
            QStringLiteral("Failed at the end block, after all 4 blocks: every attempt failed (Input/output "
                           "error). It holds an incomplete update: run the update again.")},
        {"data block 2 moves nothing", 0, 2,
            QStringLiteral("Failed at block 2 of 4 (25 %): the splicer took 0 of 64 bytes of block 2. It holds an "
                           "incomplete update: run the update again."),
            true},
        {"the header moves 63 bytes", 63, 0,
            QStringLiteral("Failed at the header, before block 1 of 4: the splicer took 63 of 64 bytes of the header."),
            true},
    };
    const QString path = MakeFile(QStringLiteral("denied.bin"), 200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        prompts->boxes.clear();
        if (c.cameShort) {
            // shortBy takes the number of bytes the transfer reports as moved, as the check of the
            // last write's result below shows: 63 makes the write return 63 of 64. Fifty attempts
            // are arranged but one is used, because a short write ends the update at once.
            sim::Splicer().writeFailures.push_back(
                {.afterSuccesses = c.failingTransfer, .attempts = 50, .shortBy = c.result});
        } else {
            sim::Splicer().failureResult = c.result;
            sim::Splicer().writeFailures.push_back({c.failingTransfer, 50});
        }
        QString lineAtTheBox;
        // Read while the box is open, which proves that the splicer line is set before the user
        // sees the box. The lambda refers to a local of this pass and is replaced in the next one
        // before another box can open.
        prompts->onMessageBox = [&](const QString&) { lineAtTheBox = dlg->SplicerLineText(); };
        Run(1006, {path});
        EXPECT_EQ(BulkWrites().back().result, c.result);
        if (c.cameShort) {
            EXPECT_EQ(BulkWrites().size(), c.failingTransfer + 1u) << "a short write is never tried again";
        }
        ASSERT_EQ(prompts->boxes.size(), 1u);
        EXPECT_EQ(prompts->boxes[0].text, QStringLiteral("error writing"));
        EXPECT_EQ(prompts->boxes[0].cause, c.cause);
        EXPECT_EQ(lineAtTheBox, c.cause);
        EXPECT_EQ(dlg->SplicerLineText(), c.cause) << "the outcome stays after the command";
        // The upper text keeps the status words alone.
        EXPECT_EQ(dlg->GetDlgItemText(1003), Accumulated(path, 0, 4));
        EXPECT_EQ(DeviceCallsExceptTransfers(), kClosed);
    }
}

// A claim refused with EACCES, EPERM or EBUSY ends the command like a missing device, but with its
// cause. Another claim error does not: with EIO the update goes on to its chooser. Updates and the
// read-back behave alike here.
TEST_F(UpdateCommandTest, AClaimRefusedForRightsOrByAnotherProgramEndsBeforeAnythingIsChosenOrSent)
{
    const QString permission = QStringLiteral(
        "Failed: no permission on 001:002: install 60-tarvel.rules or join the plugdev group, see README");
    const QString busy = QStringLiteral("Failed: splicer 001:002 is busy: another program holds its interface");
    struct Case {
        const char* name;
        int command;
        int claimResult;
        QString cause;  // empty: the claim's failure is no refusal, and the command goes on
    };
    const Case cases[] = {
        {"an update without the right", 1006, -EACCES, permission},
        {"an update, EPERM", 1006, -EPERM, permission},
        {"an update of a splicer another program holds", 1006, -EBUSY, busy},
        {"a read-back without the right", 1012, -EACCES, permission},
        {"a read-back of a held splicer", 1012, -EBUSY, busy},
        {"an update whose claim fails otherwise goes on", 1006, -EIO, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        // One bus with one device whose claim gives the result of this case. It replaces the bus
        // list that Reset() restored, so it has to follow that call.
        sim::Splicer().busses = {{sim::DeviceEntry{.claimResult = c.claimResult}}};
        prompts->boxes.clear();
        prompts->choosers.clear();
        // An answer is queued just for the case that reaches the chooser; in the others no chooser
        // may open.
        if (c.cause.isEmpty())
            prompts->answers.push_back(std::nullopt);
        dlg->OnCommand(c.command);
        if (c.cause.isEmpty()) {
            EXPECT_EQ(prompts->choosers.size(), 1u);
            continue;
        }
        EXPECT_TRUE(prompts->choosers.empty());
        EXPECT_EQ(dlg->GetDlgItemText(1003), QStringLiteral("ERROR opening device!"));
        ASSERT_EQ(prompts->boxes.size(), 1u);
        EXPECT_EQ(prompts->boxes[0].text, QStringLiteral("ERROR opening device!"));
        EXPECT_EQ(prompts->boxes[0].cause, c.cause);
        EXPECT_EQ(dlg->SplicerLineText(), c.cause);
        EXPECT_TRUE(CallsStartingWith("usb_bulk").empty()) << "nothing is sent or read";
        const std::vector<std::string>& calls = sim::Calls();
        // Makes sure that the three calls indexed from the end exist.
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[calls.size() - 3], "usb_claim_interface 0 -> " + std::to_string(c.claimResult));
        // The release is asked for even though the claim failed. Only the start of the line is
        // compared, so the result of that release is left open.
        EXPECT_EQ(calls[calls.size() - 2].rfind("usb_release_interface 0", 0), 0u);
        EXPECT_EQ(calls.back(), "usb_close -> 0");
    }
}

// The first update gets the header and one block across and then fails. The second must not resume
// at the block that failed: it sends all 6 transfers, beginning with a new header.
TEST_F(UpdateCommandTest, ANewUpdateAfterAFailedOneStartsFromTheHeader)
{
    const QString path = MakeFile(QStringLiteral("retry.bin"), 200);
    sim::Splicer().writeFailures.push_back({2, 50});
    Run(1006, {path});
    ASSERT_EQ(prompts->BoxTexts(), std::vector<QString>{QStringLiteral("error writing")});
    // The three calls take away what the first run left: the arranged failures, the bytes the
    // splicer took and the call list. The checks below therefore see the second run alone. The
    // boxes are kept, so a count of 1 later means that the second run added none.
    sim::Splicer().writeFailures.clear();
    sim::Splicer().received.clear();
    sim::ClearCalls();
    Run(1006, {path});
    EXPECT_EQ(prompts->boxes.size(), 1u);
    EXPECT_EQ(DeviceCallsExceptTransfers(), kClosed);
    const std::vector<BulkTransfer> writes = BulkWrites();
    ASSERT_EQ(writes.size(), 6u);
    EXPECT_EQ(
        writes[0].bytes, std::vector<uint8_t>(sim::Splicer().received.begin(), sim::Splicer().received.begin() + 64));
    EXPECT_EQ(writes[0].bytes[0], 0xAA);
    EXPECT_EQ(dlg->GetDlgItemText(1005), QStringLiteral("Close Device Success! "));
}

// The device is already open when the file is looked at, so each refusal must close it again
// without a single transfer. The box names the file; control 1005 stays blank, without the text
// that normally tells of the close.
TEST_F(UpdateCommandTest, FilesThatCannotBeSentAreRefusedAndTheDeviceClosed)
{
    struct Case {
        const char* name;
        QString path;
        QString boxStart;
        QString reason;
    };
    const QString empty = MakeFile(QStringLiteral("empty.bin"), 0);
    // A file is made and its path then extended, so the folder exists and the file itself is what
    // is missing.
    const QString missing = MakeFile(QStringLiteral("x"), 1) + QStringLiteral("-missing");
    const QString folder = QFileInfo(empty).absolutePath();
    // Its block count would not fit the header's 32 bits; sparse, so it costs no disk.
    const QString huge = MakeFile(QStringLiteral("huge.bin"), 0);
    // 2^32 is 4294967296 bytes, one more than the 4294967295 the box gives as its reason. The
    // shift is done in 64 bits because a 32-bit one could not hold the result.
    ASSERT_TRUE(QFile::resize(huge, qint64{1} << 32));
    const Case cases[] = {
        {"empty", empty, QStringLiteral("\"%1\" is empty").arg(empty), QString()},
        {"missing", missing, QStringLiteral("Cannot open \"%1\"").arg(missing), QStringLiteral("No such file")},
        {"a folder", folder, QStringLiteral("Cannot"), QString()},
        {"4 GiB", huge, QStringLiteral("\"%1\" holds 4294967296 bytes").arg(huge), QStringLiteral("4294967295")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        prompts->boxes.clear();
        Run(1006, {c.path});
        ASSERT_EQ(prompts->boxes.size(), 1u);
        EXPECT_TRUE(prompts->boxes[0].text.startsWith(c.boxStart)) << prompts->boxes[0].text.toStdString();
        EXPECT_TRUE(prompts->boxes[0].text.contains(c.reason)) << prompts->boxes[0].text.toStdString();
        EXPECT_TRUE(BulkWrites().empty());
        EXPECT_EQ(DeviceCallsExceptTransfers(), kClosed);
        EXPECT_TRUE(dlg->GetDlgItemText(1003).startsWith(QStringLiteral("Success opening device!\r") + c.path));
        EXPECT_EQ(dlg->GetDlgItemText(1005), QString());
    }
    EXPECT_TRUE(dlg->GetDlgItemText(1003).contains(QStringLiteral("Success opening device!")));
}

// Compares the whole upper text, where the test before checks its start: the opening line, the
// path and the reason, with no line for size or blocks.
TEST_F(UpdateCommandTest, EmptyFileSaysSoInTheStatusText)
{
    const QString empty = MakeFile(QStringLiteral("empty.bin"), 0);
    Run(1006, {empty});
    EXPECT_EQ(dlg->GetDlgItemText(1003),
        QStringLiteral("Success opening device!\r") + empty + QStringLiteral("\rThe file is empty: nothing was sent."));
}

TEST_F(UpdateCommandTest, TheCloseBoxEndsTheWaitForAFifoWithoutAWriterAndReleasesTheSplicer)
{
    const QString fifo = Path(QStringLiteral("update.fifo"));
    // Opening a FIFO for reading blocks until some process opens it for writing, and no one does
    // here.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The window is shown first, so that finding it hidden at the end proves that the close took
    // effect.
    dlg->show();
    // While the command waits for a writer, the window keeps taking events: the user's close is one.
    QTimer::singleShot(0, dlg.get(), [this] { dlg->reject(); });
    Run(1006, {fifo});
    EXPECT_TRUE(prompts->boxes.empty());
    EXPECT_TRUE(BulkWrites().empty());
    EXPECT_EQ(DeviceCallsExceptTransfers(), kClosed);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
}

// Every job of the window with a splicer leaves one line in the history, as tarvel-cli's do.
class WindowHistoryTest : public CommandFixture {
protected:
    // Points XDG_STATE_HOME at a folder of the test's own, emptied first, so that no job of an
    // earlier run or of the user's real history is counted. A test may call this again for a fresh
    // start: emplace() ends the earlier setting before it makes the new one.
    void SetUp() override
    {
        CommandFixture::SetUp();
        m_state = Path(QStringLiteral("state"));
        QDir(m_state).removeRecursively();
        m_stateHome.emplace("XDG_STATE_HOME", m_state.toStdString());
    }
    void TearDown() override
    {
        // The variable gets its former value back before the base class takes down its part.
        m_stateHome.reset();
        CommandFixture::TearDown();
    }

    // The history's lines, parsed; a line that is no flat JSON object fails the test.
    std::vector<JsonObject> History() const
    {
        std::vector<JsonObject> records;
        const std::optional<std::string> text = ReadFile(m_state + QStringLiteral("/tarvel/history.jsonl"));
        // No file means that no job has been kept yet, which is an empty history and no failure.
        if (!text)
            return records;
        for (const std::string& line : JobLines(*text)) {
            std::optional<JsonObject> record = ParseFlatJsonObject(line);
            // A bad line fails the test but does not end it, so the remaining lines are still read
            // and reported.
            EXPECT_TRUE(record) << line;
            if (record)
                records.push_back(std::move(*record));
        }
        return records;
    }

    // Waits until the history `window` has shown what it was last asked to read.
    static void WaitUntilRead(const HistoryWindow& window)
    {
        // qWaitFor() keeps events running, which the window needs to take over what its reading
        // thread found. The assertion ends this helper alone, not the test that called it, so
        // callers still check the row count before they touch a cell.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.IsReading(); }, 30000));
    }
    // The history window that ShowHistory() opened, once it has shown the history.
    HistoryWindow* ShownHistory()
    {
        dlg->ShowHistory();
        auto* window = dlg->findChild<HistoryWindow*>();
        if (window)
            WaitUntilRead(*window);
        return window;
    }

    QString m_state;
    // Optional so that it can be set in SetUp() and ended in TearDown(), before the fixture itself
    // is destroyed.
    std::optional<ScopedVariable> m_stateHome;
};

TEST_F(WindowHistoryTest, EveryJobWithTheSplicerIsKeptWithItsOutcome)
{
    // 6407 bytes: 100 full blocks and 7 bytes over, which makes 101 blocks.
    const std::string update(100 * 64 + 7, '\x33');
    const std::string digest = Sha256Hex(std::span(reinterpret_cast<const uint8_t*>(update.data()), update.size()));
    const QString frame = Path(QStringLiteral("frame.bin"));
    struct Case {
        const char* name;
        int command;
        std::function<void()> arrange;
        // Whether a file is picked. When false, a read-back has its chooser cancelled, while an
        // update gets no answer at all, because without a splicer it ends before any chooser.
        bool choosesFile;
        // The fields expected, as the history writes them (strings without their quotes); an
        // empty one must be absent, as a cause is when there is none.
        std::map<std::string, std::string> fields;
    };
    // The mode follows the command: 1002 keeps "0", 1006 "1", 1010 "2" and 1004 "3". A frame is
    // 4800 blocks of 64 bytes, hence 307200 bytes. Fields a case leaves out are not checked.
    const Case cases[] = {
        {"an update", 1006, [] {}, true,
            {{"program", "Tarvel"}, {"splicer", "001:002"}, {"serial", ""}, {"port", "1-1"}, {"job", "update"},
                {"mode", "1"}, {"bytes", "6407"}, {"sha256", digest}, {"result", "done"}, {"blocks", "101"},
                {"of", "101"}, {"retries", "0"}, {"cause", ""}}},
        {"an update of a splicer with a serial", 1006,
            [] { sim::Splicer().busses = {{sim::DeviceEntry{.serial = "SN-B7", .port = "1-1.3"}}}; }, true,
            {{"splicer", "001:002"}, {"serial", "SN-B7"}, {"port", "1-1.3"}, {"result", "done"}}},
        {"an update whose transfers needed retries", 1010,
            [] {
                // The header and six blocks succeed, then the seventh block fails four times and
                // gets through on the fifth attempt: 4 retries, and the job still ends as done.
                sim::Splicer().writeFailures.push_back({7, 4});
            },
            true, {{"mode", "2"}, {"result", "done"}, {"blocks", "101"}, {"retries", "4"}}},
        {"an update the splicer failed mid-way", 1002,
            [] {
                sim::Splicer().failureResult = -ENODEV;
                // 41 successes are the header and 40 data blocks, so the history must say 40 of
                // 101; the header is not counted.
                sim::Splicer().writeFailures.push_back({41, 50});
            },
            true,
            {{"mode", "0"}, {"result", "failed"}, {"blocks", "40"}, {"of", "101"}, {"sha256", digest},
                {"cause", "error writing: the splicer is gone: it was unplugged or switched off"}}},
        {"no splicer", 1004, [] { sim::Splicer().busses.clear(); }, false,
            {{"mode", "3"}, {"splicer", "null"}, {"result", "failed"}, {"cause", "ERROR opening device!"},
                {"sha256", "null"}}},
        {"a frame read and saved", 1012, [] {}, true,
            {{"job", "read-frame"}, {"splicer", "001:002"}, {"result", "done"}, {"blocks", "4800"}, {"of", "4800"},
                {"bytes", "307200"}, {"file", frame.toStdString()}}},
        {"a frame read, its save cancelled", 1012, [] {}, false,
            {{"job", "read-frame"}, {"result", "stopped"}, {"bytes", "null"}, {"sha256", "null"},
                {"cause", "no file was chosen: the frame was not saved"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh dialog and an empty history, on top of the SetUp() that the test
        // framework has already run. The TearDown() at the end of the pass pairs with it, so both
        // must cope with being called more than once.
        SetUp();
        c.arrange();
        const QString file = WriteFile(QStringLiteral("update.bin"), update);
        const bool isUpdate = c.command != 1012;
        if (c.choosesFile)
            prompts->answers.push_back(isUpdate ? file : frame);
        else if (!isUpdate)
            prompts->answers.push_back(std::nullopt);
        dlg->OnCommand(c.command);
        const std::vector<JsonObject> history = History();
        ASSERT_EQ(history.size(), size_t{1});
        for (const auto& [name, value] : c.fields) {
            const auto field = history.front().find(name);
            // An expected value without text means that the field must be missing, which differs
            // from "null": that is the text of a field that is present.
            if (value.empty()) {
                EXPECT_EQ(field, history.front().end()) << name;
                continue;
            }
            ASSERT_NE(field, history.front().end()) << name;
            EXPECT_EQ(field->second.text, value) << name;
        }
        if (isUpdate && c.choosesFile) {
            EXPECT_EQ(history.front().at("file").text, file.toStdString());
        }
        EXPECT_EQ(history.front().at("version").text, "1.0.0.1");
        TearDown();
    }
}

TEST_F(WindowHistoryTest, AHistoryThatCannotBeWrittenCostsAWarningUnderTheOutcomeNotTheUpdate)
{
    // A file where the state folder should be: nothing can be made inside it.
    WriteFile(QStringLiteral("state"), std::string_view("not a folder"));
    // SetUp() has removed the state folder, so a plain file can stand in its place. The update of
    // 640 bytes must still end as done; the splicer line then holds two lines, the outcome first
    // and the warning under it.
    Run(1006, {WriteFile(QStringLiteral("update.bin"), std::string(640, '\x44'))});
    EXPECT_EQ(dlg->GetDlgItemText(1005).toStdString(), kCloseDeviceSuccess);
    const QStringList lines = dlg->SplicerLineText().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2) << dlg->SplicerLineText().toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Done: ")));
    EXPECT_TRUE(lines[1].startsWith(QString::fromLatin1(kNotInHistory))) << lines[1].toStdString();
}

}  // namespace

namespace {

TEST_F(WindowHistoryTest, TheHistoryWindowListsEachJobNewestFirstFollowsNewOnesAndCopiesThemWhole)
{
    const QString program = WriteFile(QStringLiteral("program.bin"), std::string(640, 'p'));
    Run(1006, {program});
    const HistoryWindow* window = ShownHistory();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->FileLine(), QStringLiteral("History file: ") + m_state + QStringLiteral("/tarvel/history.jsonl"));
    const QTableWidget* table = window->Table();
    ASSERT_EQ(table->rowCount(), 1);
    // item() gives a null pointer for a cell that does not exist, so the row count is asserted
    // before each group of cells is read.
    const auto cell = [&](int row, int column) { return table->item(row, column)->text(); };
    EXPECT_EQ(cell(0, 1), QStringLiteral("001:002"));
    EXPECT_EQ(cell(0, 2), QStringLiteral("program update"));
    EXPECT_EQ(cell(0, 3), program);
    const QString digest = QString::fromStdString(History().back().at("sha256").text);
    // The cell shows the first 12 characters of the checksum; the whole of it comes with a copy,
    // checked at the end.
    EXPECT_EQ(cell(0, 4), digest.left(12));
    EXPECT_EQ(cell(0, 5), QStringLiteral("done"));
    EXPECT_EQ(cell(0, 6), QStringLiteral("10 of 10"));
    EXPECT_EQ(cell(0, 7), QStringLiteral("0"));
    // The local time, with its zone: a technician reads the time of day of the bench.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\S+$"))
                    .match(cell(0, 0))
                    .hasMatch())
        << cell(0, 0).toStdString();

    // A job that ends while it is open comes first.
    sim::Splicer().busses.clear();
    // Nothing tells the window to reload here: the end of the job alone must bring the new row.
    dlg->OnCommand(1012);
    WaitUntilRead(*window);
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(cell(0, 2), QStringLiteral("frame read-back"));
    EXPECT_EQ(cell(0, 5), QStringLiteral("failed"));
    EXPECT_EQ(cell(0, 8), QStringLiteral("ERROR opening device!"));

    // Filtered by splicer: the read-back found none.
    window->SplicerFilter()->setCurrentIndex(window->SplicerFilter()->findText(QStringLiteral("001:002")));
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(cell(0, 2), QStringLiteral("program update"));
    // Table() gives a pointer to const, and selecting a row changes the widget.
    const_cast<QTableWidget*>(table)->selectRow(0);
    const QStringList copied = window->SelectedText().split(QLatin1Char('\t'));
    // One field for each of the columns 0 to 8, separated by tabs.
    ASSERT_EQ(copied.size(), 9);
    EXPECT_EQ(copied[4], digest) << "a copy carries the whole checksum";
}

// Opened before the first job, when there is no history folder yet, the window shows that job when
// it comes; a long history shows its newest jobs first and older ones a page at a time.
TEST_F(WindowHistoryTest, TheHistoryWindowFollowsAHistoryMadeAfterItOpenedAndPagesALongOne)
{
    HistoryWindow* window = ShownHistory();
    ASSERT_NE(window, nullptr);
    // Opening the window must not create the folder itself; otherwise the wait below would not
    // show that it notices a folder made later.
    ASSERT_FALSE(QFileInfo::exists(m_state + QStringLiteral("/tarvel")));
    const QTableWidget* table = window->Table();
    EXPECT_EQ(table->rowCount(), 0);
    // From another process, as tarvel-cli would keep it: the window learns of it from the folders.
    HistoryRecord other;
    other.program = "tarvel-cli";
    other.job = kUpdateJob;
    const std::string line = HistoryLine(other);
    // An empty string means success; otherwise the text would be the error, which the assertion
    // then prints.
    ASSERT_EQ(AppendHistoryLine((m_state + QStringLiteral("/tarvel")).toStdString(), line), "");
    EXPECT_TRUE(QTest::qWaitFor([&] { return table->rowCount() == 1; }, 30000));
    // A job that runs shows so, and once it has ended it is one row, at the top, whatever rows came
    // between.
    JobRecorder running("tarvel-cli", "1.0.0.1", kUpdateJob, "running.bin");
    ASSERT_EQ(running.Begin(), "");
    window->Reload();
    WaitUntilRead(*window);
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 5)->text(), QStringLiteral("running"));
    // This job is appended between the beginning and the end of the running one. The three rows
    // are then the ended job on top and the two appended ones under it, whose file cell is blank
    // because their record names no file.
    ASSERT_EQ(AppendHistoryLine((m_state + QStringLiteral("/tarvel")).toStdString(), line), "");
    ASSERT_EQ(running.Keep(JobResult::Done), "");
    window->Reload();
    WaitUntilRead(*window);
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->item(0, 3)->text(), QStringLiteral("running.bin"));
    EXPECT_EQ(table->item(0, 5)->text(), QStringLiteral("done"));
    EXPECT_EQ(table->item(1, 3)->text(), QString());

    std::string page;
    for (size_t n = 0; n < HistoryWindow::kPageOfJobs + 10; ++n)
        page += line + "\n";
    // The older file gets 1010 jobs and the current one holds 3, so there are 1013. The first page
    // shows the newest 1000 and says so in the file line; asking for older ones brings the
    // remaining 13, and the remark goes away.
    WriteFile(QStringLiteral("state/tarvel/history.jsonl.1"), page);
    window->Reload();
    WaitUntilRead(*window);
    ASSERT_EQ(size_t(table->rowCount()), HistoryWindow::kPageOfJobs);
    EXPECT_TRUE(window->FileLine().endsWith(QStringLiteral(" (its newest 1000 jobs)")))
        << window->FileLine().toStdString();
    window->ShowOlderJobs();
    WaitUntilRead(*window);
    EXPECT_EQ(size_t(table->rowCount()), HistoryWindow::kPageOfJobs + 13);
    EXPECT_FALSE(window->FileLine().contains(QStringLiteral("newest")));
}

// A finished update of `splicer` (none when empty) as the history keeps it, begun at `time`.
HistoryRecord UpdateRecord(const std::string& splicer, std::chrono::system_clock::time_point time)
{
    HistoryRecord record;
    record.time = time;
    record.program = "Tarvel";
    record.version = "1.0.0.1";
    // With an empty name the field stays unset, so the record belongs to no splicer and does not
    // appear as one with a blank name.
    if (!splicer.empty())
        record.splicer = splicer;
    record.job = kUpdateJob;
    record.mode = 1;
    record.file = "update.bin";
    return record;
}

// The file keeps the time in UTC; the window shows it in the reader's own zone, with the zone's name
// (here, as tzdata names a zone without an abbreviation, its offset), the date turning with it.
TEST_F(WindowHistoryTest, TheHistoryWindowShowsEachTimeInTheLocalZone)
{
    using namespace std::chrono;
    // 20:15:09 UTC on 5 March 2024. Five and a half hours ahead, that is 01:45:09 on the 6th;
    // three hours behind, it is 17:15:09 on the 5th.
    ASSERT_EQ(AppendHistory(UpdateRecord("001:002", sys_days(year(2024) / 3 / 5) + hours(20) + minutes(15) + 9s)), "");
    struct Case {
        const char* zone;
        QString shown;
    };
    // In a TZ value the sign is the reverse of the usual one: it gives what must be added to local
    // time to reach UTC. "<+0530>-05:30" is thus a zone ahead of UTC, and the part in angle
    // brackets is the name to show.
    const Case cases[] = {
        {"<+0530>-05:30", QStringLiteral("2024-03-06 01:45:09 +0530")},
        {"<-03>3", QStringLiteral("2024-03-05 17:15:09 -03")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        {
            // The C library reads TZ again at tzset(), so the call follows the change, and a
            // second one follows the end of the block, where the old value is back. The window is
            // declared later and so is destroyed while the zone still holds.
            const ScopedVariable zone("TZ", c.zone);
            ::tzset();
            const HistoryWindow window(dlg.get());
            WaitUntilRead(window);
            ASSERT_EQ(window.Table()->rowCount(), 1);
            EXPECT_EQ(window.Table()->item(0, 0)->text().toStdString(), c.shown.toStdString());
        }
        ::tzset();
    }
}

// The history is read on a thread of its own: a window opened while a writer holds the history's
// lock (as a long rotation or another program may) is there at once, says that it reads, and
// shows the jobs when the lock is let go.
TEST_F(WindowHistoryTest, TheHistoryWindowOpensAtOnceWhileTheHistoryIsLocked)
{
    // This first job also creates the folder and the lock file, which the open below needs because
    // it does not ask for the file to be created.
    ASSERT_EQ(AppendHistory(UpdateRecord("001:002", std::chrono::system_clock::now())), "");
    const int lock
        = ::open((m_state + QStringLiteral("/tarvel/history.lock")).toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    // An flock() lock belongs to the opened file, not to the process, so it keeps out the window's
    // reading thread as well, which opens the file for itself. Closing this descriptor lets the
    // lock go.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // Made directly and not through ShownHistory(), which would wait for a reading that cannot end
    // while this thread holds the lock.
    const HistoryWindow window(dlg.get());
    EXPECT_TRUE(window.IsReading());
    EXPECT_EQ(window.FileLine(), QStringLiteral("Reading the history..."));
    EXPECT_EQ(window.Table()->rowCount(), 0);
    ::close(lock);
    WaitUntilRead(window);
    EXPECT_EQ(window.Table()->rowCount(), 1);
    EXPECT_TRUE(window.FileLine().startsWith(QStringLiteral("History file: "))) << window.FileLine().toStdString();
}

// What the splicer filter shows and the rows under it agree at every step: every job under "All
// splicers", else exactly the chosen splicer's, also when the history changes under the choice.
TEST_F(WindowHistoryTest, TheSplicerFilterShowsTheChoiceTheRowsFollow)
{
    const auto now = std::chrono::system_clock::now();
    // The three records carry the same time, so the order of the rows comes from the order in
    // which they were appended: the job without a splicer is the newest, 001:002 the oldest.
    for (const char* splicer : {"001:002", "001:003", ""})
        ASSERT_EQ(AppendHistory(UpdateRecord(splicer, now)), "");
    const QString update = WriteFile(QStringLiteral("update.bin"), std::string(640, 'u'));
    HistoryWindow* window = ShownHistory();
    ASSERT_NE(window, nullptr);
    QComboBox* filter = window->SplicerFilter();
    const QTableWidget* table = window->Table();
    const auto choose = [&](const QString& choice) {
        const int index = filter->findText(choice);
        ASSERT_GE(index, 0) << choice.toStdString();
        filter->setCurrentIndex(index);
    };
    const QString all = QStringLiteral("All splicers");
    const QString first = QStringLiteral("001:002");
    const QString second = QStringLiteral("001:003");
    struct Step {
        const char* name;
        std::function<void()> act;
        QString choice;
        QStringList rows;  // each row's splicer, newest first
    };
    // The steps build on one another, so their order matters. The update in the third one goes to
    // 001:002 while 001:003 is chosen: no row changes then, and the new job appears on top when
    // all are chosen again.
    const Step steps[] = {
        {"opened", [] {}, all, {QString(), second, first}},
        {"one splicer chosen", [&] { choose(second); }, second, {second}},
        {"a job with another splicer ended", [&] { Run(1006, {update}); }, second, {second}},
        {"all chosen again", [&] { choose(all); }, all, {first, QString(), second, first}},
        {"the other splicer chosen", [&] { choose(first); }, first, {first, first}},
        // The chosen splicer stays chosen, with nothing under it, rather than "All splicers" over no rows.
        {"the chosen splicer's jobs gone from the history",
            [&] {
                // Overwrites the history with a single job of 001:003, so none is left for the
                // chosen 001:002.
                QFile history(m_state + QStringLiteral("/tarvel/history.jsonl"));
                ASSERT_TRUE(history.open(QIODevice::WriteOnly | QIODevice::Truncate));
                history.write(QByteArray::fromStdString(HistoryLine(UpdateRecord("001:003", now)) + '\n'));
                history.close();
                window->Reload();
            },
            first, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        WaitUntilRead(*window);
        QStringList rows;
        for (int row = 0; row < table->rowCount(); ++row)
            rows << table->item(row, 1)->text();
        EXPECT_EQ(filter->currentText().toStdString(), step.choice.toStdString());
        EXPECT_EQ(rows.join(QLatin1Char('|')).toStdString(), step.rows.join(QLatin1Char('|')).toStdString());
    }
}

// A record that kept its splicer's serial shows it beside the address, and the filter goes by the
// serial across the addresses its plugs gave; records without one (older ones, splicers without a
// serial) go by their address, as before.
TEST_F(WindowHistoryTest, TheHistoryWindowShowsTheSerialAndFiltersByIt)
{
    const auto now = std::chrono::system_clock::now();
    const auto record = [&](const char* splicer, std::optional<std::string> serial, std::optional<std::string> port) {
        HistoryRecord kept = UpdateRecord(splicer, now);
        kept.serial = std::move(serial);
        kept.port = std::move(port);
        return kept;
    };
    ASSERT_EQ(AppendHistory(record("001:002", "SN-B7", "1-1.3")), "");
    ASSERT_EQ(AppendHistory(record("001:003", std::nullopt, std::nullopt)), "");
    ASSERT_EQ(AppendHistory(record("001:004", std::string("SN\x01\xFF", 4), "1-2")), "");
    // The window's own update of SN-B7, plugged in again at 001:005.
    const sim::DeviceEntry other{0x1234, 0x5678, true};
    // Three devices with other identifiers come before the splicer on the bus. They take the
    // numbers 002 to 004, which leaves 001:005 for the splicer.
    sim::Splicer().busses = {{other, other, other, sim::DeviceEntry{.serial = "SN-B7", .port = "1-1.3"}}};
    Run(1006, {WriteFile(QStringLiteral("update.bin"), std::string(640, 'u'))});

    HistoryWindow* window = ShownHistory();
    ASSERT_NE(window, nullptr);
    const QTableWidget* table = window->Table();
    QComboBox* filter = window->SplicerFilter();
    const auto splicers = [&] {
        QStringList rows;
        for (int row = 0; row < table->rowCount(); ++row)
            rows << table->item(row, 1)->text();
        return rows.join(u'|').toStdString();
    };
    // Newest first. A serial is followed by the address in brackets, an address stands alone where
    // no serial was kept, and the bytes 0x01 and 0xFF of a serial are written out as escapes.
    EXPECT_EQ(splicers(), "SN-B7 (001:005)|SN\\x01\\xFF (001:004)|001:003|SN-B7 (001:002)");
    EXPECT_EQ(table->item(0, 1)->toolTip(), QStringLiteral("port 1-1.3"));
    EXPECT_EQ(table->item(2, 1)->toolTip(), QString()) << "an older record tells no port";
    QStringList offered;
    for (int item = 0; item < filter->count(); ++item)
        offered << filter->itemText(item);
    // SN-B7 is offered once though its jobs have two addresses, and those addresses are not
    // offered on their own; 001:003 is, for want of a serial.
    EXPECT_EQ(offered.join(u'|').toStdString(), "All splicers|001:003|SN-B7|SN\\x01\\xFF");

    struct Case {
        const char* choice;
        std::string rows;
    };
    const Case cases[] = {
        {"SN-B7", "SN-B7 (001:005)|SN-B7 (001:002)"},
        {"001:003", "001:003"},
        {"SN\\x01\\xFF", "SN\\x01\\xFF (001:004)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        filter->setCurrentIndex(filter->findText(QString::fromUtf8(c.choice)));
        EXPECT_EQ(splicers(), c.rows);
        // A job that ends meanwhile leaves the choice as it was.
        window->Reload();
        WaitUntilRead(*window);
        EXPECT_EQ(filter->currentText().toStdString(), c.choice);
        EXPECT_EQ(splicers(), c.rows);
    }
}

// A job as the history keeps it, in the form of `ended`: its result, blocks and cause.
HistoryRecord EndedRecord(const std::string& file, JobResult result, uint64_t blocks, uint64_t of, std::string cause)
{
    HistoryRecord record = UpdateRecord("001:002", std::chrono::system_clock::now());
    record.file = file;
    record.result = result;
    record.blocks = blocks;
    record.of = of;
    record.cause = std::move(cause);
    return record;
}

// Copy copies the jobs the technician selected, whatever jobs arrive or end meanwhile and move the
// rows under them.
TEST_F(WindowHistoryTest, TheSelectionFollowsItsJobsWhateverArrives)
{
    ASSERT_EQ(AppendHistory(EndedRecord("first.bin", JobResult::Done, 10, 10, {})), "");
    ASSERT_EQ(AppendHistory(EndedRecord("second.bin", JobResult::Done, 10, 10, {})), "");
    JobRecorder running("tarvel-cli", "1.0.0.1", kUpdateJob, "running.bin");
    ASSERT_EQ(running.Begin(), "");
    HistoryWindow* window = ShownHistory();
    ASSERT_NE(window, nullptr);
    QTableWidget* table = const_cast<QTableWidget*>(window->Table());
    const auto copiedFiles = [&] {
        QStringList files;
        // Empty parts are skipped because a line without text would have no fourth or sixth field
        // to read. Those fields are the file and the result.
        for (const QString& line : window->SelectedText().split(u'\n', Qt::SkipEmptyParts))
            files << line.split(u'\t')[3] + u'/' + line.split(u'\t')[5];
        return files.join(u' ').toStdString();
    };
    const auto selectFile = [&](const QString& file) {
        for (int row = 0; row < table->rowCount(); ++row)
            if (table->item(row, 3)->text() == file)
                table->selectionModel()->select(
                    table->model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    };
    struct Step {
        const char* name;
        std::function<void()> act;
        std::string copied;  // the selected jobs' files and results, top to bottom
    };
    // The steps build on one another. Rows shift when a job is added or ends, so a selection kept
    // by row number would copy the wrong jobs; here the same two files must come back each time,
    // with the running one's result changing to done.
    const Step steps[] = {
        {"the second job and the running one selected",
            [&] {
                selectFile(QStringLiteral("second.bin"));
                selectFile(QStringLiteral("running.bin"));
            },
            "running.bin/running second.bin/done"},
        {"a new job arrives above them",
            [&] {
                ASSERT_EQ(AppendHistory(EndedRecord("new.bin", JobResult::Done, 10, 10, {})), "");
                window->Reload();
            },
            "running.bin/running second.bin/done"},
        {"the running job ends and moves to the top",
            [&] {
                ASSERT_EQ(running.Keep(JobResult::Done), "");
                window->Reload();
            },
            "running.bin/done second.bin/done"},
        // The running job kept no splicer: another splicer's rows leave it out, and all bring it back.
        {"one splicer chosen",
            [&] {
                QComboBox* filter = window->SplicerFilter();
                filter->setCurrentIndex(filter->findText(QStringLiteral("001:002")));
            },
            "second.bin/done"},
        {"all splicers chosen again", [&] { window->SplicerFilter()->setCurrentIndex(0); },
            "running.bin/done second.bin/done"},
        {"older jobs read as well", [&] { window->ShowOlderJobs(); }, "running.bin/done second.bin/done"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        WaitUntilRead(*window);
        EXPECT_EQ(copiedFiles(), step.copied);
    }
}

// Each job shows how far it came, a stopped or failed one too; one that never ended knows no count.
// A cause too long for its cell is read whole under the table.
TEST_F(WindowHistoryTest, TheHistoryWindowShowsEachJobsBlocksAndItsWholeCause)
{
    const std::string longCause
        = "ERROR opening device!: permission denied: install 60-tarvel.rules or join the plugdev group, see README";
    ASSERT_EQ(AppendHistory(EndedRecord("done.bin", JobResult::Done, 65536, 65536, {})), "");
    ASSERT_EQ(AppendHistory(EndedRecord("stopped.bin", JobResult::Stopped, 14779, 65536, "stopped by SIGINT")), "");
    ASSERT_EQ(AppendHistory(EndedRecord("failed.bin", JobResult::Failed, 0, 101, longCause)), "");
    JobRecorder killed("tarvel-cli", "1.0.0.1", kUpdateJob, "killed.bin");
    // The total is known from the start, yet the cell for blocks stays blank, because a job that
    // has not ended tells no count of blocks sent.
    killed.record.of = 101;
    ASSERT_EQ(killed.Begin(), "");
    HistoryWindow* window = ShownHistory();
    ASSERT_NE(window, nullptr);
    QTableWidget* table = const_cast<QTableWidget*>(window->Table());
    struct Case {
        QString file;
        QString result;
        QString blocks;
        QString details;  // under the table while the job is selected
    };
    // Newest first, the reverse of the order in which the jobs were written, since cases[row] is
    // compared with the row of the same number.
    const Case cases[] = {
        {QStringLiteral("killed.bin"), QStringLiteral("running"), QString(), QString()},
        {QStringLiteral("failed.bin"), QStringLiteral("failed"), QStringLiteral("0 of 101"),
            QStringLiteral("Cause: ") + QString::fromStdString(longCause)},
        {QStringLiteral("stopped.bin"), QStringLiteral("stopped"), QStringLiteral("14779 of 65536"),
            QStringLiteral("Cause: stopped by SIGINT")},
        {QStringLiteral("done.bin"), QStringLiteral("done"), QStringLiteral("65536 of 65536"), QString()},
    };
    ASSERT_EQ(table->rowCount(), 4);
    for (int row = 0; row < 4; ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.file.toStdString());
        EXPECT_EQ(table->item(row, 3)->text(), c.file);
        EXPECT_EQ(table->item(row, 5)->text(), c.result);
        EXPECT_EQ(table->item(row, 6)->text().toStdString(), c.blocks.toStdString());
        table->selectRow(row);
        EXPECT_EQ(window->DetailsLine().toStdString(), c.details.toStdString());
    }
    // With nothing selected, the line under the table must become empty and not keep the last
    // cause.
    table->clearSelection();
    EXPECT_EQ(window->DetailsLine(), QString());
}

// The history window opens where it leaves the main window's lines in sight: a transfer's status,
// its bar and the splicer line.
TEST_F(WindowHistoryTest, TheHistoryWindowLeavesTheMainWindowsLinesInSight)
{
    dlg->move(0, 0);
    dlg->show();
    // Positions on the screen can be relied on once a window is exposed, so both windows are
    // waited for before their rectangles are compared.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    HistoryWindow* window = ShownHistory();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // The frame's rectangle includes the title bar and borders, which could cover a line just as
    // the contents could.
    const QRect history = window->frameGeometry();
    for (const char* name : {"control1003", "control1000", "control1005"}) {
        const auto* line = dlg->findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_NE(line, nullptr) << name;
        EXPECT_FALSE(history.intersects(QRect(line->mapToGlobal(QPoint(0, 0)), line->size()))) << name;
    }
    const QLabel* splicerLine = dlg->SplicerLine();
    EXPECT_FALSE(history.intersects(QRect(splicerLine->mapToGlobal(QPoint(0, 0)), splicerLine->size())));
    EXPECT_TRUE(window->screen()->availableGeometry().contains(history));
}

TEST_F(UpdateCommandTest, EveryToolsItemRunsTheCommandItsIdentifierRunsAndWaitsWhileOneRuns)
{
    // What a command shows the user: its boxes and choosers, each chooser cancelled.
    const auto shows = [&](const std::function<void()>& run) {
        sim::Reset();
        prompts->boxes.clear();
        prompts->choosers.clear();
        for (int i = 0; i < 4; ++i)
            prompts->answers.push_back(std::nullopt);
        run();
        const std::vector<QString> boxes = prompts->BoxTexts();
        QStringList seen(boxes.begin(), boxes.end());
        for (const FileDialogSpec& chooser : prompts->choosers)
            seen << QStringLiteral("chooser ") + chooser.title + QLatin1Char('|') + chooser.filter;
        prompts->answers.clear();
        return seen;
    };
    for (const int id : {1012, 1013, 1014, 1015, 1007, 1008, 1009, 1011}) {
        SCOPED_TRACE(id);
        QAction* item = dlg->MenuAction(id);
        ASSERT_NE(item, nullptr);
        const QStringList fromTheMenu = shows([&] { item->trigger(); });
        // Without this, a menu item that does nothing would pass whenever its command showed
        // nothing either.
        EXPECT_FALSE(fromTheMenu.isEmpty());
        EXPECT_EQ(fromTheMenu, shows([&] { dlg->OnCommand(id); }));
    }
    // While a command runs, the items wait with the buttons.
    bool enabledDuring = true;
    prompts->onChooser = [&] { enabledDuring = dlg->MenuAction(1007)->isEnabled(); };
    shows([&] { dlg->MenuAction(1013)->trigger(); });
    EXPECT_FALSE(enabledDuring);
    EXPECT_TRUE(dlg->MenuAction(1007)->isEnabled());
    const QList<QAction*> menus = dlg->MenuBar()->actions();
    ASSERT_EQ(menus.size(), 3);
    EXPECT_EQ(menus[0]->text(), QStringLiteral("&Tools"));
    EXPECT_EQ(menus[1]->text(), QStringLiteral("&Splicer"));
    EXPECT_EQ(menus[2]->text(), QStringLiteral("&Help"));
}

}  // namespace
