// SPDX-License-Identifier: Apache-2.0
#include "support/CommandFixture.h"

#include <sys/stat.h>

namespace {

using namespace std::literals;

// Drives the firmware command, number 1011, through a dialog whose boxes and choosers are recorded
// and answered by the test. The command shows the label in a box, asks for the input, asks for and
// saves the text, then asks for and saves the image; a cancel or a failure ends it there and keeps
// what was already saved. The tests check the files byte for byte along with the boxes, the
// choosers and the path shown. Calling SetUp again gives fresh prompts and an empty label, while
// files in the temporary folder stay, so rounds that depend on a missing file remove it first.
std::string Repeat(std::string_view piece, size_t times)
{
    std::string text;
    for (size_t k = 0; k < times; ++k)
        text += piece;
    return text;
}

// One full block of fill. An input of n bytes, with n below 64, is followed by the last 64 - n of
// these, which substr(n) gives.
const std::string kFill = std::string(64, '\xFF');

class FirmwareCommandTest : public CommandFixture {
protected:
    QString Input() const { return Path(QStringLiteral("input.rbf")); }
    QString TextOut() const { return Path(QStringLiteral("firmware.txt")); }
    QString ImageOut() const { return Path(QStringLiteral("firmware.bin")); }
};

TEST_F(FirmwareCommandTest, WritesTheReversedTextAndImageWithTheLabel)
{
    struct Case {
        QString label;
        std::string input;
        std::string text;
        std::string image;
    };
    // One hundred entries at ten to a row. The tenth row also ends in its break, so a carriage
    // return and a tab stand before the closing lines.
    const std::string hundredText
        = " file size id 0x64 \r-\rConst U8 FPGA []= { \r" + Repeat(Repeat(" 0x0,", 10) + "\r\t", 10) + "\r }; \r";
    // In the first case 01 00 FF 12 is reversed bit by bit to 80 00 FF 48, 60 bytes of fill
    // complete the 64, and the four label codes follow. The s suffix keeps the zero bytes, at
    // which a plain literal would be cut.
    const Case cases[] = {
        {QStringLiteral("V1.2"), "\x01\x00\xFF\x12"s,
            " file size id 0x4 \rV1.2\rConst U8 FPGA []= { \r 0x80, 0x0, 0xff, 0x48,\r }; \r",
            "\x80\x00\xFF\x48"s + kFill.substr(4) + "\x20\x02\x54\x03"},
        {QString(), "", " file size id 0x0 \r\rConst U8 FPGA []= { \r\r }; \r", kFill},
        {QStringLiteral("a b:"), "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A",
            " file size id 0xa \ra b:\rConst U8 FPGA []= { \r"
            " 0x80, 0x40, 0xc0, 0x20, 0xa0, 0x60, 0xe0, 0x10, 0x90, 0x50,\r\t\r }; \r",
            "\x80\x40\xC0\x20\xA0\x60\xE0\x10\x90\x50"s + kFill.substr(10) + "\x25\x00\x26\x4F"s},
        // Code page 936 bytes: two per Chinese character, none of them with a code.
        {QStringLiteral("中文-1"), "\x0F",
            " file size id 0x1 \r\xD6\xD0\xCE\xC4-1\rConst U8 FPGA []= { \r 0xf0,\r }; \r",
            "\xF0"s + kFill.substr(1) + "\xFF\xFF\xFF\xFF\xFF\x02"},
        // A character the code page lacks is written as '?'.
        {QStringLiteral("a\U0001F600"), "\x00"s, " file size id 0x1 \ra?\rConst U8 FPGA []= { \r 0x0,\r }; \r",
            "\x00"s + kFill.substr(1) + "\x25\xFF"},
        {QStringLiteral("-"), std::string(100, '\0'), hundredText, std::string(100, '\0') + kFill.substr(36) + "\xFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        SetUp();
        SetLabel(c.label);
        // The value 99 means that no box has come up yet. The handler then stores how many
        // choosers had been opened by the first box, and the 0 expected below proves that the
        // label is shown before any file is asked for.
        size_t choosersAtFirstBox = 99;
        prompts->onMessageBox = [&](const QString&) {
            if (choosersAtFirstBox == 99)
                choosersAtFirstBox = prompts->choosers.size();
        };
        const QString input = WriteFile(QStringLiteral("input.rbf"), c.input);
        // The answers are given in the order of the choosers: input, text, image.
        Run(1011, {input, TextOut(), ImageOut()});

        EXPECT_EQ(dlg->Label(), c.label);
        // A run that succeeds shows the label and nothing else; a second box would be an error
        // message.
        ASSERT_EQ(prompts->boxes.size(), 1u);
        EXPECT_EQ(prompts->boxes[0].text, c.label);
        EXPECT_EQ(choosersAtFirstBox, 0u);
        EXPECT_EQ(dlg->GetDlgItemText(1003), QStringLiteral("选择文件 ") + input);
        EXPECT_EQ(ReadFile(TextOut()), c.text);
        EXPECT_EQ(ReadFile(ImageOut()), c.image);
        EXPECT_EQ(ReadFile(input), c.input);

        ASSERT_EQ(prompts->choosers.size(), 3u);
        const std::pair<FileDialogKind, QString> expected[] = {
            {FileDialogKind::Open, QStringLiteral("打开rbf文件")},
            {FileDialogKind::Save, QStringLiteral("保存固件TXT文件：")},
            {FileDialogKind::Save, QStringLiteral("保存固件bin文件：")},
        };
        for (size_t k = 0; k < 3; ++k) {
            const FileDialogSpec& chooser = prompts->choosers[k];
            EXPECT_EQ(chooser.kind, expected[k].first);
            EXPECT_EQ(chooser.title, expected[k].second);
            // The open chooser gets the same flags as the two save choosers.
            EXPECT_EQ(chooser.flags, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
            EXPECT_TRUE(chooser.defaultExt.isEmpty());
            EXPECT_TRUE(chooser.filter.isEmpty());
        }
    }
}

TEST_F(FirmwareCommandTest, CancelAtAnyChooserEndsTheCommandKeepingWhatWasWritten)
{
    struct Case {
        std::vector<std::optional<QString>> answers;
        bool pathShown;
        QStringList files;
    };
    // An empty answer is a cancel. Each case gets one chooser further, and the list of files grows
    // only once the text has been saved.
    const Case cases[] = {
        {{std::nullopt}, false, {QStringLiteral("input.rbf")}},
        {{Input(), std::nullopt}, true, {QStringLiteral("input.rbf")}},
        {{Input(), TextOut(), std::nullopt}, true, {QStringLiteral("firmware.txt"), QStringLiteral("input.rbf")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers.size());
        SetUp();
        SetLabel(QStringLiteral("V1.2"));
        WriteFile(QStringLiteral("input.rbf"), "\x01\x02"sv);
        // A text left by another round would be taken for one that this round saved.
        QFile::remove(TextOut());
        for (const auto& answer : c.answers)
            prompts->answers.push_back(answer);
        dlg->OnCommand(1011);
        // Every prepared answer was used, so the command really came as far as the cancelled
        // chooser.
        EXPECT_TRUE(prompts->answers.empty());
        EXPECT_EQ(prompts->BoxTexts(), std::vector<QString>{QStringLiteral("V1.2")});
        EXPECT_EQ(dlg->GetDlgItemText(1003), c.pathShown ? QStringLiteral("选择文件 ") + Input() : QString());
        EXPECT_EQ(Entries(), c.files);
    }
    // The last round cancelled only the image, so its text is still there: 01 and 02 reversed are
    // 0x80 and 0x40.
    EXPECT_EQ(ReadFile(TextOut()), " file size id 0x2 \rV1.2\rConst U8 FPGA []= { \r 0x80, 0x40,\r }; \r");
}

TEST_F(FirmwareCommandTest, UnreadableOrOversizedInputEndsTheCommandNamingTheFile)
{
    QFile huge(Path(QStringLiteral("huge.rbf")));  // sparse: no disk space is used
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    // 4294967296 bytes, one more than an unsigned 32-bit number can hold. The message must name
    // this size in full.
    ASSERT_TRUE(huge.resize(qint64{1} << 32));
    huge.close();
    const std::pair<QString, QString> cases[] = {
        {Path(QStringLiteral("missing.rbf")), QStringLiteral("No such file")},
        {huge.fileName(), QStringLiteral("4294967296 bytes")},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path.toStdString());
        SetUp();
        Run(1011, {path});
        ASSERT_EQ(prompts->boxes.size(), 2u);
        EXPECT_TRUE(prompts->boxes[1].text.contains(path)) << prompts->boxes[1].text.toStdString();
        EXPECT_TRUE(prompts->boxes[1].text.contains(reason)) << prompts->boxes[1].text.toStdString();
        // Only the input was asked for: a save chooser is not opened when there is nothing to
        // save.
        EXPECT_EQ(prompts->choosers.size(), 1u);
        // The path is shown even though the input could not be used.
        EXPECT_EQ(dlg->GetDlgItemText(1003), QStringLiteral("选择文件 ") + path);
    }
    EXPECT_EQ(Entries(), QStringList{QStringLiteral("huge.rbf")});
}

TEST_F(FirmwareCommandTest, FailedSavesNameTheFileAndLeaveNothingHalfWritten)
{
    const QString input = WriteFile(QStringLiteral("input.rbf"), std::string(100, '\x01'));

    // The text cannot be created: "open erro!" with the reason, and no image is offered.
    const QString nowhere = Path(QStringLiteral("missing/firmware.txt"));
    // Two answers are enough, because the command ends at the failed text and does not reach the
    // image chooser.
    Run(1011, {input, nowhere});
    ASSERT_EQ(prompts->boxes.size(), 2u);
    EXPECT_TRUE(prompts->boxes[1].text.startsWith(QStringLiteral("open erro!\n")));
    EXPECT_TRUE(prompts->boxes[1].text.contains(nowhere));
    EXPECT_EQ(prompts->choosers.size(), 2u);

    // The image goes to a full device: the reason is given and the text stays.
    SetUp();
    const QString full = Path(QStringLiteral("full.bin"));
    // Writing through this link opens the device without trouble and then fails for lack of space,
    // so it is the write that is tested here and not the opening.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), full));
    Run(1011, {input, TextOut(), full});
    ASSERT_EQ(prompts->boxes.size(), 2u);
    EXPECT_TRUE(prompts->boxes[1].text.contains(full));
    EXPECT_TRUE(prompts->boxes[1].text.contains(QStringLiteral("No space left on device")));
    // That opening line belongs to a file that cannot be created. A write that fails later is
    // reported without it.
    EXPECT_FALSE(prompts->boxes[1].text.startsWith(QStringLiteral("open erro!")));
    // SetUp cleared the label, so two carriage returns follow each other in the heading. The
    // hundred bytes of 0x01 appear as 0x80.
    EXPECT_EQ(ReadFile(TextOut()),
        " file size id 0x64 \r\rConst U8 FPGA []= { \r" + Repeat(Repeat(" 0x80,", 10) + "\r\t", 10) + "\r }; \r");
    // The device behind the link must still be a character device and not a regular file put in
    // its place.
    struct stat info { };
    ASSERT_EQ(::stat("/dev/full", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));

    // The disk fills up half-way through the text: the earlier file stays whole, no temporary
    // is left, and no image is offered.
    SetUp();
    WriteFile(QStringLiteral("firmware.txt"), "old"sv);
    {
        // The hundred entries alone take 600 characters, so a limit of 200 bytes strikes in the
        // middle of the text. The inner block ends the life of the limit before the checks below.
        const FileSizeLimit limit(200);
        Run(1011, {input, TextOut()});
    }
    ASSERT_EQ(prompts->boxes.size(), 2u);
    EXPECT_TRUE(prompts->boxes[1].text.contains(TextOut())) << prompts->boxes[1].text.toStdString();
    EXPECT_FALSE(prompts->boxes[1].text.startsWith(QStringLiteral("open erro!")));
    EXPECT_EQ(prompts->choosers.size(), 2u);
    EXPECT_EQ(ReadFile(TextOut()), "old");
    EXPECT_EQ(Entries(),
        (QStringList{QStringLiteral("firmware.txt"), QStringLiteral("full.bin"), QStringLiteral("input.rbf")}));
}

}  // namespace

namespace {

TEST_F(FirmwareCommandTest, AnOutputThatIsTheInputOrTheTextIsRefusedNamingBoth)
{
    const std::string input = "\x01\x02\x03"s;
    struct Case {
        const char* name;
        QString text;
        std::optional<QString> image;  // nullopt: the text is refused, no image is asked
        QString refusal;
        bool textSaved;
    };
    const QString quotedInput = QStringLiteral("\"%1\"").arg(Input());
    // The text is compared with the input before it is saved, and the image with both once the
    // text is there, so the last two cases still leave a saved text.
    const Case cases[] = {
        {"the text is the input", Input(), std::nullopt,
            QStringLiteral("\"%1\" is the same file as the input %2").arg(Input(), quotedInput), false},
        {"the image is the input", TextOut(), Input(),
            QStringLiteral("\"%1\" is the same file as the input %2").arg(Input(), quotedInput), true},
        {"the image is the text", TextOut(), TextOut(),
            QStringLiteral("\"%1\" and \"%1\" are the same file").arg(TextOut()), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Clears the text of the round before, since its presence at the end is one of the things
        // checked.
        QFile::remove(TextOut());
        WriteFile(QStringLiteral("input.rbf"), input);
        // A refused text ends the command before the image chooser, so only two answers are
        // prepared for that case.
        if (c.image)
            Run(1011, {Input(), c.text, *c.image});
        else
            Run(1011, {Input(), c.text});
        ASSERT_EQ(prompts->boxes.size(), 2u);  // the label, then the refusal
        EXPECT_TRUE(prompts->boxes[1].text.startsWith(c.refusal)) << prompts->boxes[1].text.toStdString();
        EXPECT_EQ(ReadFile(Input()), input);
        EXPECT_EQ(QFile::exists(TextOut()), c.textSaved);
        EXPECT_FALSE(QFile::exists(ImageOut()));
    }
}

}  // namespace
