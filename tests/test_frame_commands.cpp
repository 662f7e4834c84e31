// SPDX-License-Identifier: Apache-2.0
#include "formats/FrameFormat.h"
#include "support/CommandFixture.h"
#include "support/SimTranscript.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Builds test bytes as row * 3 + column * 5, cut to eight bits, so both a lost row and a shifted
// column change the data. Byte 639 is 3195 mod 256 = 123, and byte 306560, the start of row 479,
// is 1437 mod 256 = 157. Lengths other than a full frame serve the tests for long and short files.
std::vector<uint8_t> Frame(size_t length = kFrameBytes)
{
    std::vector<uint8_t> frame(length);
    for (size_t i = 0; i < length; ++i)
        frame[i] = static_cast<uint8_t>((i / 640) * 3 + (i % 640) * 5);
    return frame;
}

using FrameCommandTest = CommandFixture;

TEST_F(FrameCommandTest, CompleteRead)
{
    const std::vector<uint8_t> frame = Frame();
    sim::Splicer().frame = frame;
    // The list holds the chooser's answers in the order they are asked for. The name has no
    // extension here, which is what lets the check further down see the default one being added.
    Run(1012, {Path(QStringLiteral("frame"))});

    EXPECT_EQ(prompts->BoxTexts(), std::vector<QString>{QStringLiteral("Close Success!")});
    const std::vector<std::string> reads = CallsStartingWith("usb_bulk_read");
    // One read of 64 bytes per block: 4800 * 64 = 307200 bytes, a whole frame.
    ASSERT_EQ(reads.size(), kFrameBlocks);
    // Bit 7 of a USB endpoint address marks the device-to-host direction, so 0x82 is IN endpoint
    // 2. The value after the arrow is the byte count the call returned.
    EXPECT_EQ(reads.front(), "usb_bulk_read 0x82 64 500000 -> 64");
    EXPECT_EQ(dlg->Progress().GetUpper(), 4799);
    EXPECT_EQ(dlg->Progress().GetPos(), 0);  // the 4800th step went past 4799 and wrapped

    // Must stop the test on failure, because the next line takes a reference to element 0.
    ASSERT_EQ(prompts->choosers.size(), 1u);
    const FileDialogSpec& chooser = prompts->choosers[0];
    EXPECT_EQ(chooser.kind, FileDialogKind::Open);
    EXPECT_EQ(chooser.defaultExt, QStringLiteral("bin"));
    EXPECT_EQ(chooser.flags, 0u);
    EXPECT_EQ(chooser.filter, QStringLiteral("bin Files (*.bin)||"));

    const QString saved = Path(QStringLiteral("frame.bin"));  // the default extension was added
    // The saved path is appended to the open message after a carriage return; it does not replace
    // that message.
    EXPECT_EQ(dlg->GetDlgItemText(1003), QStringLiteral("成功打开设备!\r") + saved);
    EXPECT_EQ(ReadBytes(saved), frame);
    EXPECT_EQ(CallsStartingWith("usb_close"), std::vector<std::string>{"usb_close -> 0"});
}

// With no bus to search, the command ends before the chooser. The same words must reach both the
// status control and the message box, and no answer is queued because none is asked for.
TEST_F(FrameCommandTest, NoDevice)
{
    sim::Splicer().busses.clear();
    dlg->OnCommand(1012);
    EXPECT_EQ(dlg->GetDlgItemText(1003), QStringLiteral("ERROR opening device!"));
    EXPECT_EQ(prompts->BoxTexts(), std::vector<QString>{QStringLiteral("ERROR opening device!")});
    EXPECT_TRUE(prompts->choosers.empty());
}

// The device opens but refuses its configuration. The expected order is open, configure, claim,
// read, release, close; a refusal at the second step must skip claim, read and release, yet still
// close the handle.
TEST_F(FrameCommandTest, ConfigurationRefusedClosesTheDeviceAndOffersNothing)
{
    sim::Splicer().failConfiguration = true;
    dlg->OnCommand(1012);
    EXPECT_EQ(prompts->BoxTexts(), std::vector<QString>{QStringLiteral("error usb_set_configuration !")});
    EXPECT_TRUE(prompts->choosers.empty());
    // The open message was set before the configuration was tried, and the failure does not
    // overwrite it.
    EXPECT_EQ(dlg->GetDlgItemText(1003), QStringLiteral("成功打开设备!"));
    EXPECT_TRUE(CallsStartingWith("usb_claim").empty());
    EXPECT_TRUE(CallsStartingWith("usb_bulk_read").empty());
    EXPECT_TRUE(CallsStartingWith("usb_release").empty()) << "nothing was claimed, so nothing is released";
    EXPECT_EQ(CallsStartingWith("usb_close"), std::vector<std::string>{"usb_close -> 0"});
}

// A block that keeps failing ends the read, but what arrived so far is still offered for saving,
// padded with zeros to the full frame length.
TEST_F(FrameCommandTest, ReadErrorStillOffersTheSave)
{
    const size_t k = 100;
    const std::vector<uint8_t> frame = Frame();
    sim::Splicer().frame = frame;
    // The first 100 reads succeed and the next 50 fail. Those 50 are the attempts spent on one
    // block, so a change to the retry count must be matched here.
    sim::Splicer().readFailures.push_back({k, 50});
    // Makes the close fail too, which shows that a read error does not hide the later close
    // message: both boxes appear, in that order.
    sim::Splicer().failClose = true;
    Run(1012, {Path(QStringLiteral("partial.bin"))});
    EXPECT_EQ(prompts->BoxTexts(),
        (std::vector<QString>{QStringLiteral("error reading! "), QStringLiteral("Close Failed!")}));
    // 100 good reads plus 50 failed attempts make 150 calls, so no block after the failing one is
    // tried.
    EXPECT_EQ(CallsStartingWith("usb_bulk_read").size(), k + 50);
    const std::vector<uint8_t> saved = ReadBytes(Path(QStringLiteral("partial.bin")));
    // The length has to be certain before the iterators below step 100 * 64 = 6400 bytes into the
    // data.
    ASSERT_EQ(saved.size(), kFrameBytes);
    EXPECT_TRUE(std::equal(saved.begin(), saved.begin() + k * 64, frame.begin()));
    EXPECT_TRUE(std::all_of(saved.begin() + k * 64, saved.end(), [](uint8_t b) { return b == 0; }));
}

// Runs the command once per failure and checks the cause in the first box and in the splicer line.
// Permission errors (EACCES, EPERM) lead to the same advice whether configuration or reading
// failed; other errors name the step or the block.
TEST_F(FrameCommandTest, AFailureNamesItsCauseInTheBoxAndTheSplicerLine)
{
    const QString permission = QStringLiteral(
        "Failed: no permission on 001:002: install 60-tarvel.rules or join the plugdev group, see README");
    const QString opened = QStringLiteral("成功打开设备!");
    struct Case {
        const char* name;
        // Negative values are negated errno codes. A value of zero or more stands for a read that
        // delivered too few bytes; the case with 40 expects the text "sent 40 of 64 bytes".
        int result;
        bool failConfiguration;
        std::vector<QString> boxes;
        QString cause;
    };
    const QString configurationBox = QStringLiteral("error usb_set_configuration !");
    const std::vector<QString> readBoxes = {QStringLiteral("error reading! "), QStringLiteral("Close Success!")};
    const Case cases[] = {
        {"configuration, EACCES", -EACCES, true, {configurationBox}, permission},
        {"configuration, EIO", -EIO, true, {configurationBox},
            QStringLiteral("Failed: splicer 001:002 refused its configuration: Input/output error")},
        {"read, EACCES", -EACCES, false, readBoxes, permission},
        {"read, EPERM", -EPERM, false, readBoxes, permission},
        {"read, EIO", -EIO, false, readBoxes,
            QStringLiteral("Failed at block 1 of 4800 (0 %): every attempt failed (Input/output error).")},
        {"read, 40 of 64 bytes", 40, false, readBoxes,
            QStringLiteral("Failed at block 1 of 4800 (0 %): the splicer sent 40 of 64 bytes in block 1.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with empty prompt records, so boxes[0] below belongs to this case. It
        // has to run before the simulator and the prompts are set up for the case.
        SetUp();
        sim::Splicer().failConfiguration = c.failConfiguration;
        // A short read is described in the failure record itself, while an errno result goes into
        // failureResult. Both last for 50 attempts from the first read on, enough to use up the
        // retries of block 1.
        if (c.result >= 0) {
            sim::Splicer().readFailures.push_back({.afterSuccesses = 0, .attempts = 50, .shortBy = c.result});
        } else {
            sim::Splicer().failureResult = c.result;
            sim::Splicer().readFailures.push_back({0, 50});
        }
        const QString saved = Path(QStringLiteral("denied.bin"));
        // A refused configuration never reaches the chooser, so an answer is queued just for the
        // read cases.
        if (!c.failConfiguration)
            prompts->answers.push_back(saved);
        std::vector<QString> shown;
        // Captures the status text at the moment a box is shown. Reading it after the command
        // would be too late, since the chosen path has been appended by then.
        prompts->onMessageBox = [&](const QString&) { shown.push_back(dlg->GetDlgItemText(1003)); };
        dlg->OnCommand(1012);
        EXPECT_EQ(prompts->BoxTexts(), c.boxes);
        // Protects shown[0] and boxes[0] below from being read when no box appeared.
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(prompts->boxes[0].cause, c.cause);
        EXPECT_EQ(dlg->SplicerLineText(), c.cause) << "a failed read keeps its cause, saved or not";
        // The status texts keep their own words: the chosen file follows them.
        EXPECT_EQ(shown[0], opened);
        EXPECT_EQ(g_strStatus, c.failConfiguration ? opened : opened + QLatin1Char('\r') + saved);
        if (!c.failConfiguration) {
            EXPECT_EQ(dlg->GetDlgItemText(1003), opened + QLatin1Char('\r') + saved);
        }
    }
}

TEST_F(FrameCommandTest, CancelWritesNothingAndAnExistingFileIsReplacedWithoutAQuestion)
{
    Run(1012, {std::nullopt});
    // An empty answer stands for a cancelled chooser. The frame was read, but no file may appear,
    // not even an empty one.
    EXPECT_TRUE(Entries().isEmpty());
    EXPECT_EQ(dlg->GetDlgItemText(1003), QStringLiteral("成功打开设备!"));

    const QString existing = WriteFile(QStringLiteral("old.bin"), std::vector<uint8_t>{1, 2, 3});
    Run(1012, {existing});
    // The three old bytes must be gone: appending would give 307203 bytes instead of 307200.
    EXPECT_EQ(ReadBytes(existing).size(), kFrameBytes);
}

// Each failed save shows a box naming the path and then asks again, until a save succeeds or the
// user cancels. The frame stays in memory meanwhile, so the device is not read a second time.
TEST_F(FrameCommandTest, AFailedSaveKeepsTheFrameAndOffersTheChooserAgain)
{
    const std::vector<uint8_t> frame = Frame();
    sim::Splicer().frame = frame;
    const QString nowhere = Path(QStringLiteral("missing/frame.bin"));
    const QString folder = Path(QStringLiteral("folder.bin"));
    // A directory under the target's own name makes the second save fail for another reason than
    // the first, whose parent folder is missing. Its name already ends in .bin, so no extension
    // changes it.
    ASSERT_TRUE(QDir(Folder()).mkdir(QStringLiteral("folder.bin")));
    const QString saved = Path(QStringLiteral("saved.bin"));
    Run(1012, {nowhere, folder, saved});

    // One box from closing the device, then one for each of the two failed saves. The third save
    // succeeds and adds none.
    ASSERT_EQ(prompts->boxes.size(), 3u);
    EXPECT_EQ(prompts->boxes[0].text, QStringLiteral("Close Success!"));
    EXPECT_TRUE(prompts->boxes[1].text.contains(nowhere)) << prompts->boxes[1].text.toStdString();
    EXPECT_TRUE(prompts->boxes[2].text.contains(folder)) << prompts->boxes[2].text.toStdString();
    EXPECT_EQ(prompts->choosers.size(), 3u);
    EXPECT_EQ(ReadBytes(saved), frame);
    // The status names the file that was saved, after the words of the read.
    EXPECT_EQ(dlg->GetDlgItemText(1003), QStringLiteral("成功打开设备!\r") + saved);
    EXPECT_EQ(CallsStartingWith("usb_bulk_read").size(), kFrameBlocks);  // read once

    // Cancel after a failed save ends the command: nothing is written.
    SetUp();
    // Calling SetUp again clears the prompt records but keeps the files, which is why saved.bin
    // from the first half is still expected below.
    Run(1012, {nowhere, std::nullopt});
    EXPECT_EQ(prompts->choosers.size(), 2u);
    EXPECT_EQ(Entries(), QStringList{QStringLiteral("saved.bin")});
}

TEST_F(FrameCommandTest, ViewersDrawAtTheirPositionsInTheirColours)
{
    // Marks just the four corners of a black frame, each with its own value, so a flipped,
    // mirrored or shifted picture puts a wrong colour at some corner.
    std::vector<uint8_t> frame(kFrameBytes, 0x00);
    // 0x2A is 10 10 10 in its low six bits, and each level of 2 is multiplied by 64 to give 128.
    // The grey viewer uses the whole byte as its level instead.
    frame.front() = 0x2A;  // packed: (128, 128, 128)
    frame[639] = 0x30;  // top-right; packed (192, 0, 0)
    frame[kFrameBytes - 640] = 0x0C;  // bottom-left; packed (0, 192, 0)
    frame.back() = 0xC3;  // packed ignores bits 7-6: (0, 0, 192)
    const QString path = WriteFile(QStringLiteral("view.bin"), frame);
    struct Case {
        int command;
        // Canvas row of the picture's first line; the packed viewer draws one row lower than the
        // grey one.
        int top;
        QRgb first, topRight, bottomLeft, last;
    };
    const Case cases[] = {
        {1013, 100, qRgb(0x2A, 0x2A, 0x2A), qRgb(0x30, 0x30, 0x30), qRgb(0x0C, 0x0C, 0x0C), qRgb(0xC3, 0xC3, 0xC3)},
        {1014, 101, qRgb(128, 128, 128), qRgb(192, 0, 0), qRgb(0, 192, 0), qRgb(0, 0, 192)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        SetUp();
        Run(c.command, {path});
        // Viewing replaces the status with the path alone, unlike saving and exporting, which
        // append to it.
        EXPECT_EQ(dlg->GetDlgItemText(1003), path);
        EXPECT_EQ(g_strStatus, path);
        EXPECT_EQ(dlg->CanvasPixel(50, c.top), c.first);
        // The picture starts at column 50 and is 640 wide, so its last column is 50 + 639 = 689.
        // The last row is 479 below the top: 579 for grey, 580 for packed.
        EXPECT_EQ(dlg->CanvasPixel(689, c.top), c.topRight);
        EXPECT_EQ(dlg->CanvasPixel(50, c.top + 479), c.bottomLeft);
        EXPECT_EQ(dlg->CanvasPixel(689, c.top + 479), c.last);
        EXPECT_EQ(qAlpha(dlg->CanvasPixel(50, c.top - 1)), 0);  // nothing above the picture
        // The dialog has to be large enough to show the last column and row, hence one more than
        // the highest coordinate.
        EXPECT_GE(dlg->width(), 690);
        EXPECT_GE(dlg->height(), c.top + 480);
        const FileDialogSpec& chooser = prompts->choosers.at(0);
        EXPECT_EQ(chooser.kind, FileDialogKind::Open);
        EXPECT_EQ(chooser.flags, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
        EXPECT_TRUE(chooser.defaultExt.isEmpty());
        EXPECT_TRUE(chooser.filter.isEmpty());
    }
}

TEST_F(FrameCommandTest, LongerFramesUseTheirFirstBytesShorterOnesAreRefused)
{
    std::vector<uint8_t> longer = Frame(kFrameBytes + 100);
    // The surplus is white so that it would show. The last real byte is (479 * 3 + 639 * 5) mod
    // 256 = 24, and the pixel at the bottom-right corner must have that level, not 255.
    std::fill(longer.begin() + kFrameBytes, longer.end(), 0xFF);
    Run(1013, {WriteFile(QStringLiteral("long.bin"), longer)});
    EXPECT_TRUE(prompts->boxes.empty());
    EXPECT_EQ(
        dlg->CanvasPixel(689, 579), qRgb(longer[kFrameBytes - 1], longer[kFrameBytes - 1], longer[kFrameBytes - 1]));

    const QString bmp = Path(QStringLiteral("long.bmp"));
    Run(1015, {Path(QStringLiteral("long.bin")), bmp});
    // The export must equal one made from the first 307200 bytes alone.
    EXPECT_EQ(ReadBytes(bmp), FrameToBmp(std::span(longer).first(kFrameBytes)));

    for (const int command : {1013, 1014, 1015}) {
        SCOPED_TRACE(command);
        SetUp();
        // 1000 bytes fill one row and 360 bytes of the next, so a partial drawing would be
        // possible; the commands must refuse instead and state both lengths.
        const QString shortPath = WriteFile(QStringLiteral("short.bin"), Frame(1000));
        Run(command, {shortPath});
        ASSERT_EQ(prompts->boxes.size(), 1u);
        EXPECT_TRUE(prompts->boxes[0].text.contains(QStringLiteral("1000 bytes")));
        EXPECT_TRUE(prompts->boxes[0].text.contains(QStringLiteral("307200")));
        EXPECT_EQ(prompts->choosers.size(), 1u);  // the export asks for no BMP name
        // Column 50, row 101 lies inside both pictures: second row for grey, first for packed.
        // Zero alpha there means nothing was drawn.
        EXPECT_EQ(qAlpha(dlg->CanvasPixel(50, 101)), 0);
    }
}

TEST_F(FrameCommandTest, ExportWritesTheBmpAndAppendsItsPath)
{
    const std::vector<uint8_t> frame = Frame();
    const QString framePath = WriteFile(QStringLiteral("export.bin"), frame);
    // Two exports without a reset between them show that the status grows by one path per export.
    // The first name gets its extension added, and the second must not get it twice.
    Run(1015, {framePath, Path(QStringLiteral("first"))});
    Run(1015, {framePath, Path(QStringLiteral("second.bmp"))});
    const QString first = Path(QStringLiteral("first.bmp"));
    const QString second = Path(QStringLiteral("second.bmp"));
    EXPECT_EQ(dlg->GetDlgItemText(1003), QStringLiteral("设备未打开!\r") + first + QLatin1Char('\r') + second);
    const std::vector<uint8_t> bmp = ReadBytes(first);
    ASSERT_EQ(bmp.size(), kFrameBmpBytes);
    EXPECT_EQ(bmp, FrameToBmp(frame));
    // BMP rows run bottom-up, so the first pixel after the 54 header bytes is the start of frame
    // row 479, and the last three bytes are the end of row 0. Grey is stored as three equal bytes.
    EXPECT_EQ(std::vector<uint8_t>(bmp.begin() + 54, bmp.begin() + 57), std::vector<uint8_t>(3, frame[306560]));
    EXPECT_EQ(std::vector<uint8_t>(bmp.end() - 3, bmp.end()), std::vector<uint8_t>(3, frame[639]));
    EXPECT_TRUE(prompts->boxes.empty());

    // Each export asks twice, first for the frame and then for the BMP. Both choosers carry the
    // bmp default extension; their filters differ.
    ASSERT_EQ(prompts->choosers.size(), 4u);
    EXPECT_EQ(prompts->choosers[0].defaultExt, QStringLiteral("bmp"));
    EXPECT_EQ(prompts->choosers[0].filter, QStringLiteral("bin Files (*.bin)||"));
    EXPECT_EQ(prompts->choosers[1].defaultExt, QStringLiteral("bmp"));
    EXPECT_EQ(prompts->choosers[1].filter, QStringLiteral("bitmap Files (*.bmp)||"));
    for (const FileDialogSpec& chooser : prompts->choosers) {
        EXPECT_EQ(chooser.kind, FileDialogKind::Open);
        EXPECT_EQ(chooser.flags, 0u);
    }
}

TEST_F(FrameCommandTest, ExportCancelledAtEitherChooserChangesNothing)
{
    const QString framePath = WriteFile(QStringLiteral("c.bin"), Frame());
    Run(1015, {std::nullopt});
    EXPECT_EQ(prompts->choosers.size(), 1u);
    Run(1015, {framePath, std::nullopt});
    // The records add up across runs: one chooser from the first cancel and two from the second.
    EXPECT_EQ(prompts->choosers.size(), 3u);
    // The control is still empty because the command never got as far as updating it, while the
    // global text keeps its starting value.
    EXPECT_EQ(dlg->GetDlgItemText(1003), QString());
    EXPECT_EQ(g_strStatus, QStringLiteral("设备未打开!"));
    EXPECT_EQ(Entries(), QStringList{QStringLiteral("c.bin")});
}

TEST_F(FrameCommandTest, FailedWritesNameTheFileAndLeaveNothingBroken)
{
    const QString framePath = WriteFile(QStringLiteral("w.bin"), Frame());
    // A full device, behind a name that needs no default extension.
    const QString full = Path(QStringLiteral("full.bmp"));
    // Linux fails writes to /dev/full with ENOSPC, which gives a full disk without filling one.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), full));
    Run(1015, {framePath, full});
    ASSERT_EQ(prompts->boxes.size(), 1u);
    EXPECT_TRUE(prompts->boxes[0].text.contains(full));
    EXPECT_TRUE(prompts->boxes[0].text.contains(QStringLiteral("No space left on device")));
    struct stat info { };
    ASSERT_EQ(::stat("/dev/full", &info), 0);
    // The device node must still be a character device; a save that replaced the link's target
    // with a regular file would break that.
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    // Removes the link so that the exact directory listing at the end of the test holds.
    ASSERT_TRUE(QFile::remove(full));

    // A folder that does not exist.
    const QString nowhere = Path(QStringLiteral("missing/x.bmp"));
    Run(1015, {framePath, nowhere});
    ASSERT_EQ(prompts->boxes.size(), 2u);
    EXPECT_TRUE(prompts->boxes[1].text.contains(nowhere));

    // A disk that fills up half-way: the earlier file stays as it was, no temporary is left.
    const QString existing = WriteFile(QStringLiteral("keep.bmp"), "old");
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    // 100000 bytes is below both the BMP (921654) and the frame (307200), so both writes stop
    // part-way. The hard limit stays as it was, which lets the soft limit be raised again
    // afterwards.
    const rlimit small{100000, before.rlim_max};
    // Crossing the file size limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write fails with an error the command can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    Run(1015, {framePath, existing});
    Run(1012, {existing, std::nullopt});  // the failed save offers the chooser again
    ::setrlimit(RLIMIT_FSIZE, &before);
    // Limit and handler belong to the whole process, so both are restored before the next
    // assertion can leave the test early.
    std::signal(SIGXFSZ, previousHandler);
    // Two boxes from the earlier failures, one from this export, then the close message and the
    // failed save of the read. Index 3 is therefore the close message and index 4 the save.
    ASSERT_EQ(prompts->boxes.size(), 5u);  // the read-back also says "Close Success!"
    EXPECT_TRUE(prompts->boxes[2].text.contains(existing));
    EXPECT_TRUE(prompts->boxes[4].text.contains(existing)) << prompts->boxes[4].text.toStdString();
    EXPECT_EQ(ReadBytes(existing), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(Entries(), (QStringList{QStringLiteral("keep.bmp"), QStringLiteral("w.bin")}));
}

}  // namespace

namespace {

TEST_F(FrameCommandTest, ExportOverItsOwnFrameIsRefusedNamingBoth)
{
    const QString framePath = WriteFile(QStringLiteral("f.bin"), Frame());
    // A symbolic link gives the input a second name, so comparing path strings alone would not
    // notice that both lead to one file.
    ASSERT_TRUE(QFile::link(framePath, Path(QStringLiteral("link.bmp"))));
    for (const QString& target : {framePath, Path(QStringLiteral("link.bmp"))}) {
        SCOPED_TRACE(target.toStdString());
        SetUp();
        Run(1015, {framePath, target});
        ASSERT_EQ(prompts->boxes.size(), 1u);
        // The message quotes the target as it was chosen, not the file the link resolves to, so
        // the user recognises the name.
        EXPECT_EQ(prompts->boxes[0].text,
            QStringLiteral("\"%1\" is the same file as the input \"%2\": writing it would destroy the input. "
                           "Choose another name.")
                .arg(target, framePath));
        EXPECT_EQ(ReadBytes(framePath), Frame());
    }
}

}  // namespace
