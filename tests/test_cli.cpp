// SPDX-License-Identifier: Apache-2.0
// tarvel-cli as scripts run it: whole processes, the simulated splicer preloaded.

#include "formats/FrameFormat.h"
#include "support/BmpBuilder.h"
#include "support/CliRunner.h"
#include "support/CommandFixture.h"

#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

using Result = CliResult;

class CliTest : public CommandFixture {
protected:
    Result Cli(const QStringList& arguments, const QStringList& environment = {}) const
    {
        return RunCli(Folder(), Path(QStringLiteral("transcript.txt")), arguments, environment);
    }

    // Every byte the preloaded splicer accepted, from the transcript's successful writes.
    std::vector<uint8_t> ReceivedByCli() const
    {
        std::vector<uint8_t> bytes;
        QFile file(Path(QStringLiteral("transcript.txt")));
        if (!file.open(QIODevice::ReadOnly))
            return bytes;
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().trimmed().split(' ');
            if (fields.size() == 7 && fields[0] == "usb_bulk_write" && fields[5].toInt() >= 0) {
                const QByteArray raw = QByteArray::fromHex(fields[6]);
                bytes.insert(bytes.end(), raw.begin(), raw.end());
            }
        }
        return bytes;
    }
};

std::vector<uint8_t> Pattern(size_t length, int seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(i * 37 + seed);
    return bytes;
}

TEST_F(CliTest, ErrorsAndUsage)
{
    const QString update = WriteFile(QStringLiteral("u.bin"), Pattern(100, 1));
    const QString empty = WriteFile(QStringLiteral("empty.bin"), "");
    const QString shortFrame = WriteFile(QStringLiteral("short.bin"), Pattern(1000, 2));
    struct Case {
        QStringList arguments;
        QStringList environment;
        int status;
        QString message;
    };
    const Case cases[] = {
        {{}, {}, 2, QStringLiteral("Usage: tarvel-cli")},
        {{QStringLiteral("frobnicate")}, {}, 2, QStringLiteral("unknown command 'frobnicate'")},
        {{QStringLiteral("update")}, {}, 2, QStringLiteral("update takes one FILE")},
        {{QStringLiteral("update"), QStringLiteral("--mode")}, {}, 2, QStringLiteral("--mode needs a value")},
        {{QStringLiteral("update"), QStringLiteral("--mode"), QStringLiteral("9"), update}, {}, 2,
            QStringLiteral("unknown mode '9'")},
        {{QStringLiteral("update"), QStringLiteral("--fast"), update}, {}, 2, QStringLiteral("unknown option --fast")},
        {{QStringLiteral("update"), Path(QStringLiteral("missing.bin"))}, {}, 2,
            QStringLiteral("No such file or directory")},
        {{QStringLiteral("update"), empty}, {}, 2, QStringLiteral("is empty: nothing was sent")},
        {{QStringLiteral("update"), update}, {QStringLiteral("TARVEL_SIM_DEVICES=")}, 1,
            QStringLiteral("ERROR opening device!")},
        {{QStringLiteral("update"), update}, {QStringLiteral("TARVEL_SIM_FAIL=write:2:50")}, 1,
            QStringLiteral("error writing")},
        {{QStringLiteral("update"), update}, {QStringLiteral("TARVEL_SIM_FAIL=close")}, 1,
            QStringLiteral(" Close Device Failed!")},
        {{QStringLiteral("read-frame"), Path(QStringLiteral("f.bin"))}, {QStringLiteral("TARVEL_SIM_FAIL=config")}, 1,
            QStringLiteral("error usb_set_configuration !")},
        {{QStringLiteral("read-frame"), Path(QStringLiteral("f.bin"))}, {QStringLiteral("TARVEL_SIM_FAIL=read:7:50")},
            1, QStringLiteral("error reading! (nothing was saved)")},
        {{QStringLiteral("read-frame"), Path(QStringLiteral("missing/f.bin"))}, {}, 2, QStringLiteral("missing/f.bin")},
        {{QStringLiteral("frame-to-bmp"), shortFrame, Path(QStringLiteral("s.bmp"))}, {}, 2,
            QStringLiteral("holds 1000 bytes; a frame needs 307200 bytes")},
        {{QStringLiteral("view-frame"), shortFrame}, {}, 2, QStringLiteral("view-frame takes IN.bin and OUT.png")},
        {{QStringLiteral("view-frame"), update, Path(QStringLiteral("v.png")), QStringLiteral("--grey")}, {}, 2,
            QStringLiteral("unknown option --grey")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const Result result = Cli(c.arguments, c.environment);
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.err.contains(c.message)) << result.err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(Path(QStringLiteral("f.bin"))));
    EXPECT_FALSE(QFile::exists(Path(QStringLiteral("s.bmp"))));
}

TEST_F(CliTest, HelpAndVersion)
{
    const Result help = Cli({QStringLiteral("--help")});
    EXPECT_EQ(help.status, 0);
    for (const char* command :
        {"update", "read-frame", "convert-bmp", "frame-to-bmp", "view-frame", "prepare-firmware"})
        EXPECT_TRUE(help.out.contains(QLatin1String(command))) << command;
    const Result version = Cli({QStringLiteral("--version")});
    EXPECT_EQ(version.out.trimmed(), QStringLiteral("tarvel-cli 1.0.0.1"));
    const Result subcommandHelp = Cli({QStringLiteral("view-frame"), QStringLiteral("--help")});
    EXPECT_EQ(subcommandHelp.status, 0);
    EXPECT_TRUE(subcommandHelp.out.contains(QStringLiteral("--packed")));
}

TEST_F(CliTest, UpdateSendsWhatTheDialogSendsInEachMode)
{
    const std::vector<uint8_t> data = Pattern(200, 3);
    const QString path = WriteFile(QStringLiteral("same.bin"), data);
    struct Case {
        const char* mode;
        int command;
    };
    for (const Case& c : {Case{"program", 1006}, Case{"firmware", 1010}, Case{"0", 1002}, Case{"3", 1004}}) {
        SCOPED_TRACE(c.mode);
        QFile::remove(Path(QStringLiteral("transcript.txt")));
        const Result result = Cli({QStringLiteral("update"), QStringLiteral("--mode"), QLatin1String(c.mode), path});
        EXPECT_EQ(result.status, 0) << result.err.toStdString();
        sim::Reset();
        prompts->answers.push_back(path);
        dlg->OnCommand(c.command);
        EXPECT_EQ(ReceivedByCli(), sim::Splicer().received);
        // The dialog's texts, a line each.
        const QString dialogTexts = dlg->GetDlgItemText(1003).replace(QLatin1Char('\r'), QLatin1Char('\n'));
        EXPECT_TRUE(result.err.contains(dialogTexts)) << result.err.toStdString();
        EXPECT_TRUE(result.err.endsWith(
            QStringLiteral(" total number is 200\n Data transmission completion !\nClose Device Success! \n")));
    }
}

TEST_F(CliTest, ReadFrameAndFrameToolsWriteWhatTheDialogWrites)
{
    const std::vector<uint8_t> frame = Pattern(kFrameBytes, 5);
    const QString delivered = WriteFile(QStringLiteral("delivered.bin"), frame);
    const Result read = Cli({QStringLiteral("read-frame"), Path(QStringLiteral("cli.bin"))},
        {QStringLiteral("TARVEL_SIM_FRAME=") + delivered});
    EXPECT_EQ(read.status, 0) << read.err.toStdString();
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli.bin"))), frame);

    // frame-to-bmp against the dialog's export.
    EXPECT_EQ(Cli({QStringLiteral("frame-to-bmp"), delivered, Path(QStringLiteral("cli.bmp"))}).status, 0);
    prompts->answers = {delivered, Path(QStringLiteral("dialog.bmp"))};
    dlg->OnCommand(1015);
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli.bmp"))), ReadBytes(Path(QStringLiteral("dialog.bmp"))));
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli.bmp"))).size(), kFrameBmpBytes);

    // view-frame against the dialog's preview, both viewers.
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "grey");
        QStringList arguments = {QStringLiteral("view-frame"), delivered, Path(QStringLiteral("view.png"))};
        if (packed)
            arguments << QStringLiteral("--packed");
        ASSERT_EQ(Cli(arguments).status, 0);
        const QImage png(Path(QStringLiteral("view.png")));
        ASSERT_EQ(png.size(), QSize(640, 480));
        prompts->answers = {delivered};
        dlg->OnCommand(packed ? 1014 : 1013);
        const int top = packed ? 101 : 100;
        for (const QPoint p : {QPoint(0, 0), QPoint(639, 0), QPoint(0, 479), QPoint(639, 479), QPoint(123, 321)})
            EXPECT_EQ(png.pixel(p), dlg->CanvasPixel(p.x() + 50, p.y() + top)) << p.x() << "," << p.y();
    }
}

TEST_F(CliTest, ProgressBarOnlyOnATerminal)
{
    const QString path = WriteFile(QStringLiteral("p.bin"), Pattern(64 * 300, 7));
    const Result piped = Cli({QStringLiteral("update"), path});
    EXPECT_EQ(piped.status, 0);
    EXPECT_FALSE(piped.err.contains(QStringLiteral("blocks  ")));
    EXPECT_FALSE(piped.err.contains(QLatin1Char('\r')));

    // `script` gives the program a terminal; its output then carries the bar.
    if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
        GTEST_SKIP() << "script(1) is not installed";
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TARVEL_SIM_LIBRARY));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("script"),
        {QStringLiteral("-qec"), QStringLiteral(TARVEL_CLI " update ") + path, QStringLiteral("/dev/null")});
    ASSERT_TRUE(process.waitForFinished(60000));
    const QString terminal = QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_TRUE(terminal.contains(QStringLiteral("300/300 blocks"))) << terminal.toStdString();
}

TEST_F(CliTest, AStopSignalEndsTheTransferAtTheNextAttemptAndClosesTheDevice)
{
    // Each transfer takes a second, so the signal arrives while the first attempt is under way.
    const QString update = WriteFile(QStringLiteral("u.bin"), Pattern(200, 9));
    const QString frame = Path(QStringLiteral("frame.bin"));
    struct Case {
        const char* name;
        QStringList arguments;
        int signal;
        int repeats;
        QString said;
    };
    const QString waiting
        = QStringLiteral("stopping when the current transfer attempt ends, which can take up to 500 s");
    const Case cases[] = {
        {"Ctrl-C during an update", {QStringLiteral("update"), update}, SIGINT, 1,
            QStringLiteral("stopped by SIGINT: 0 of 4 blocks were sent, so the splicer holds an incomplete update")},
        {"SIGTERM during an update", {QStringLiteral("update"), update}, SIGTERM, 1,
            QStringLiteral("stopped by SIGTERM: 0 of 4 blocks were sent")},
        {"SIGHUP during a read-back", {QStringLiteral("read-frame"), frame}, SIGHUP, 1,
            QStringLiteral("stopped by SIGHUP: nothing was saved; the splicer is released and closed")},
        {"a second signal", {QStringLiteral("update"), update}, SIGTERM, 2,
            QStringLiteral("quitting at once; the kernel releases the splicer's interface")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString transcript = Path(QStringLiteral("transcript.txt"));
        QFile::remove(transcript);
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TARVEL_SIM_LIBRARY));
        env.insert(QStringLiteral("TARVEL_SIM_TRANSCRIPT"), transcript);
        env.insert(QStringLiteral("TARVEL_SIM_LATENCY_US"), QStringLiteral("1000000"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TARVEL_CLI), c.arguments);
        ASSERT_TRUE(process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(
            ReadFile(transcript).value_or("").find("usb_claim_interface") != std::string::npos, 10000);
        QTest::qWait(300);  // into the first attempt, which takes a second
        for (int k = 0; k < c.repeats; ++k) {
            ::kill(pid_t(process.processId()), c.signal);
            QTest::qWait(100);
        }
        ASSERT_TRUE(process.state() == QProcess::NotRunning || process.waitForFinished(10000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 128 + c.signal);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        EXPECT_TRUE(err.contains(waiting)) << err.toStdString();
        EXPECT_TRUE(err.contains(c.said)) << err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(frame));
        const std::string calls = ReadFile(transcript).value_or("");
        const bool closed = calls.ends_with("usb_release_interface 0 -> 0\nusb_close -> 0\n");
        EXPECT_EQ(closed, c.repeats == 1) << calls;
        // No transfer after the one under way when the signal came.
        EXPECT_LE(QString::fromStdString(calls).count(QStringLiteral("usb_bulk_")), 1);
    }
}

TEST_F(CliTest, PictureAndFirmwareToolsWriteWhatTheDialogWrites)
{
    // A 3 x 2 picture: its rows need padding, so stride mistakes show.
    const std::vector<std::vector<Bgr>> rows = {{{0x40, 0x80, 0xC0}, {0xFF, 0xFF, 0xFF}, {0x00, 0x3F, 0x41}},
        {{0x10, 0x20, 0x30}, {0xC0, 0x00, 0x80}, {0x7F, 0xBF, 0xFF}}};
    const QString bmp = WriteFile(QStringLiteral("in.bmp"), Bmp(3, 2).Pixels(PixelRows(3, rows)).Bytes());
    const Result converted = Cli({QStringLiteral("convert-bmp"), bmp, QStringLiteral("--raw"),
        Path(QStringLiteral("cli.raw")), QStringLiteral("--text"), Path(QStringLiteral("cli.txt"))});
    EXPECT_EQ(converted.status, 0) << converted.err.toStdString();
    EXPECT_TRUE(converted.err.contains(QStringLiteral("bmp height is 2  ,bmp width is 3 ")));
    prompts->answers = {bmp};
    dlg->OnCommand(1007);
    prompts->answers = {Path(QStringLiteral("dialog.raw"))};
    dlg->OnCommand(1008);
    prompts->answers = {Path(QStringLiteral("dialog.txt"))};
    dlg->OnCommand(1009);
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli.raw"))), ReadBytes(Path(QStringLiteral("dialog.raw"))));
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli.txt"))), ReadBytes(Path(QStringLiteral("dialog.txt"))));
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli.raw"))).size(), 6u);

    // Firmware with a label that needs code page 936.
    const QString rbf = WriteFile(QStringLiteral("in.rbf"), Pattern(130, 11));
    const QString label = QStringLiteral("V1.2 中文");
    const Result prepared
        = Cli({QStringLiteral("prepare-firmware"), rbf, QStringLiteral("--label"), label, QStringLiteral("--text"),
            Path(QStringLiteral("cli-fw.txt")), QStringLiteral("--image"), Path(QStringLiteral("cli-fw.bin"))});
    EXPECT_EQ(prepared.status, 0) << prepared.err.toStdString();
    dlg->findChild<QLineEdit*>(QStringLiteral("control1016"))->setText(label);
    prompts->answers = {rbf, Path(QStringLiteral("dialog-fw.txt")), Path(QStringLiteral("dialog-fw.bin"))};
    dlg->OnCommand(1011);
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli-fw.txt"))), ReadBytes(Path(QStringLiteral("dialog-fw.txt"))));
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli-fw.bin"))), ReadBytes(Path(QStringLiteral("dialog-fw.bin"))));
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli-fw.bin"))).size(), 192u + 9u);  // 130 + 62 fill + 9 label bytes
}

TEST_F(CliTest, PictureAndFirmwareErrors)
{
    const QString notBmp = WriteFile(QStringLiteral("x.bmp"), "PNG");
    const QString eightBit = WriteFile(QStringLiteral("8.bmp"), Bmp(2, 2).BitCount(8).Bytes());
    // Its bit count is told before the offset of its pixel data, which lies past its end.
    std::vector<uint8_t> farOffset = Bmp(2, 2).BitCount(8).OffBits(5000).Bytes();
    farOffset.resize(54);
    const QString eightBitFar = WriteFile(QStringLiteral("8far.bmp"), farOffset);
    const QString truncated = WriteFile(QStringLiteral("t.bmp"), Bmp(4, 4).Pixels(std::vector<uint8_t>(10)).Bytes());
    const QString rbf = WriteFile(QStringLiteral("f.rbf"), Pattern(10, 1));
    struct Case {
        QStringList arguments;
        int status;
        QString message;
    };
    const Case cases[] = {
        {{QStringLiteral("convert-bmp")}, 2, QStringLiteral("convert-bmp takes one IN.bmp")},
        {{QStringLiteral("convert-bmp"), notBmp}, 2, QStringLiteral("This is not a bmp file!")},
        {{QStringLiteral("convert-bmp"), eightBit}, 2, QStringLiteral("图片格式错误")},
        {{QStringLiteral("convert-bmp"), eightBitFar}, 2,
            QStringLiteral("bmp size is 0  bmp height is 2  ,bmp width is 2 \n\ntarvel-cli: \"%1\": 图片格式错误")
                .arg(eightBitFar)},
        {{QStringLiteral("convert-bmp"), truncated, QStringLiteral("--raw"), Path(QStringLiteral("t.raw"))}, 2,
            QStringLiteral("cannot be converted")},
        {{QStringLiteral("prepare-firmware"), rbf, QStringLiteral("--text"), Path(QStringLiteral("o.txt"))}, 2,
            QStringLiteral("--image OUT.bin")},
        {{QStringLiteral("prepare-firmware"), Path(QStringLiteral("none.rbf")), QStringLiteral("--text"),
             Path(QStringLiteral("o.txt")), QStringLiteral("--image"), Path(QStringLiteral("o.bin"))},
            2, QStringLiteral("none.rbf")},
        {{QStringLiteral("prepare-firmware"), rbf, QStringLiteral("--text"), Path(QStringLiteral("no/o.txt")),
             QStringLiteral("--image"), Path(QStringLiteral("o.bin"))},
            2, QStringLiteral("no/o.txt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const Result result = Cli(c.arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.err.contains(c.message)) << result.err.toStdString();
    }
    for (const char* never : {"t.raw", "o.txt", "o.bin"})
        EXPECT_FALSE(QFile::exists(Path(QLatin1String(never)))) << never;
}

TEST_F(CliTest, PermissionFailuresNameTheUdevRule)
{
    const QString update = WriteFile(QStringLiteral("u.bin"), Pattern(100, 1));
    const Result denied
        = Cli({QStringLiteral("update"), update}, {QStringLiteral("TARVEL_SIM_FAIL=write:0:50,eacces")});
    EXPECT_EQ(denied.status, 1);
    EXPECT_TRUE(denied.err.contains(QStringLiteral("error writing\n")));
    EXPECT_TRUE(denied.err.contains(QStringLiteral("60-tarvel.rules"))) << denied.err.toStdString();
    const Result failed = Cli({QStringLiteral("update"), update}, {QStringLiteral("TARVEL_SIM_FAIL=write:0:50")});
    EXPECT_EQ(failed.status, 1);
    EXPECT_FALSE(failed.err.contains(QStringLiteral("60-tarvel.rules")));
    const Result frame = Cli({QStringLiteral("read-frame"), Path(QStringLiteral("f.bin"))},
        {QStringLiteral("TARVEL_SIM_FAIL=config,eacces")});
    EXPECT_EQ(frame.status, 1);
    EXPECT_TRUE(frame.err.contains(QStringLiteral("60-tarvel.rules")));
}

}  // namespace
