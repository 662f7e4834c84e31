// SPDX-License-Identifier: Apache-2.0
// tarvel-cli as scripts run it: whole processes, the simulated splicer preloaded.

#include "files/Sha256.h"
#include "formats/FrameFormat.h"
#include "support/BmpBuilder.h"
#include "support/CliRunner.h"
#include "support/CommandFixture.h"
#include "support/HistoryJobs.h"

#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <csignal>

namespace {

using Result = CliResult;

// How long a job took differs from run to run and between the front ends: "in 0.1 s" reads "in T s".
QString TimesMasked(QString text)
{
    // Group 1 is the word before the time and group 3 the unit, so both survive the replacement.
    // Group 2 is the optional decimal, which goes with the number. "in 12 s" and "in 0.1 s" both
    // become "in T s". At most one decimal matches, so "in 0.12 s" stays as it is and a comparison
    // would show the changed format. `text` is a copy, so replacing in place leaves the caller's
    // string alone.
    return text.replace(
        QRegularExpression(QStringLiteral("(in|用时) \\d+(\\.\\d)? (s|秒)")), QStringLiteral("\\1 T \\3"));
}

// Fixture for running the command-line program beside the dialog. Its helpers share two files in
// the test's folder: the transcript of the splicer calls and the job history. Both outlive a
// single run, so a test that looks at one run has to remove the transcript, or count the records,
// beforehand. The dialog side (`dlg`, `prompts`) works in this process on `sim::Splicer()`,
// whereas each `Cli` run is a process of its own with the simulated splicer loaded into it.
class CliTest : public CommandFixture {
protected:
    // Runs the program to its end and returns its exit status and both output streams. Each entry
    // of `environment` is one "NAME=value" string. Every run gets the same transcript path, which
    // is where `ReceivedByCli` looks afterwards.
    Result Cli(const QStringList& arguments, const QStringList& environment = {}) const
    {
        return RunCli(Folder(), Path(QStringLiteral("transcript.txt")), arguments, environment);
    }

    // Tests that plant a history themselves write it with `WriteFile` under
    // "state/tarvel/history.jsonl", so that spelling and this path have to name the same file.
    QString HistoryFile() const { return StateFolder(Folder()) + QStringLiteral("/tarvel/history.jsonl"); }

    // The history's records, each line read on its own.
    std::vector<QJsonObject> History() const
    {
        // Gives one object per job, oldest first. A missing file counts as an empty history, so a
        // test may call this before the first run. A line that does not parse fails the test but
        // still adds an empty object, which keeps the number of records equal to the number of job
        // lines.
        std::vector<QJsonObject> records;
        const std::optional<std::string> text = ReadFile(HistoryFile());
        for (const std::string& job : JobLines(text.value_or(""))) {
            const QByteArray line = QByteArray::fromStdString(job);
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(line, &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
            records.push_back(document.object());
        }
        return records;
    }

    // What sha256sum prints for `name` in the test's folder.
    QString Sha256sum(const QString& name) const
    {
        // An independent tool supplies the checksum, so an error in the program's own hashing
        // cannot confirm itself. The name is given relative to the folder because sha256sum prints
        // it back as it was given, and tests compare that whole line, newline included, with what
        // the program prints.
        QProcess process;
        process.setWorkingDirectory(Folder());
        process.start(QStringLiteral("sha256sum"), {name});
        EXPECT_TRUE(process.waitForFinished(60000));
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    // Every byte the preloaded splicer accepted, from the transcript's successful writes.
    std::vector<uint8_t> ReceivedByCli() const
    {
        // A counted line has seven fields separated by blanks: the call's name first, its result
        // in field 5 and the data in hex in field 6. A failed attempt has a negative result and is
        // skipped, so a block that needed a retry is counted once. No transcript gives no bytes.
        std::vector<uint8_t> bytes;
        QFile file(Path(QStringLiteral("transcript.txt")));
        if (!file.open(QIODevice::ReadOnly))
            return bytes;
        while (!file.atEnd()) {
            // Trimming takes the newline off the last field, which is the hex data.
            const QList<QByteArray> fields = file.readLine().trimmed().split(' ');
            if (fields.size() == 7 && fields[0] == "usb_bulk_write" && fields[5].toInt() >= 0) {
                const QByteArray raw = QByteArray::fromHex(fields[6]);
                bytes.insert(bytes.end(), raw.begin(), raw.end());
            }
        }
        return bytes;
    }
};

// Test data in which byte i is i * 37 + seed, modulo 256: `Pattern(3, 1)` is 1, 38, 75. Since 37
// is odd, the values repeat only after 256 bytes. Neighbouring 64-byte blocks therefore differ
// (each starts 64 higher than the one before), and a block that is sent twice, dropped or swapped
// with its neighbour changes the stream.
std::vector<uint8_t> Pattern(size_t length, int seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(i * 37 + seed);
    return bytes;
}

// Pins the exit status together with the text on stderr. Bad usage and files that cannot be used
// end with 2, a splicer that is absent or fails ends with 1, and an update that was taken whole
// ends with 0 even when the close fails after it.
TEST_F(CliTest, ErrorsAndUsage)
{
    // 100 bytes make two data blocks, of 64 and 36 bytes. With the header and the end block that
    // is four transfers, numbered 0 to 3, so the `write:2:50` case below hits the second data
    // block.
    const QString update = WriteFile(QStringLiteral("u.bin"), Pattern(100, 1));
    const QString empty = WriteFile(QStringLiteral("empty.bin"), "");
    const QString shortFrame = WriteFile(QStringLiteral("short.bin"), Pattern(1000, 2));
    // `message` needs only to occur somewhere in stderr, so a row can quote the telling part of a
    // longer text. `environment` is empty where the simulated splicer should behave normally.
    struct Case {
        QStringList arguments;
        QStringList environment;
        int status;
        QString message;
    };
    // In TARVEL_SIM_FAIL, `write:2:50` makes transfer 2 fail 50 times, which outlasts the
    // program's attempts. An empty TARVEL_SIM_DEVICES means that no splicer is connected, which
    // differs from leaving the variable unset.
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
            QStringLiteral("tarvel-cli: ERROR opening device!\nno splicer found: check the cable and `lsusb`\n")},
        {{QStringLiteral("read-frame"), Path(QStringLiteral("f.bin"))}, {QStringLiteral("TARVEL_SIM_DEVICES=")}, 1,
            QStringLiteral("tarvel-cli: ERROR opening device!\nno splicer found: check the cable and `lsusb`\n")},
        {{QStringLiteral("update"), QStringLiteral("--sha256"), QStringLiteral("ABC"), update}, {}, 2,
            QStringLiteral("--sha256 takes 64 lower-case hex digits")},
        // A checksum given from outside checks what is sent; it is never what the record keeps.
        {{QStringLiteral("update"), QStringLiteral("--sha256"), QString(64, QLatin1Char('0')), update}, {}, 2,
            QStringLiteral("the bytes to send have the checksum %1, not the %2 that --sha256 gives: nothing was sent")
                .arg(QString::fromStdString(Sha256Hex(Pattern(100, 1))), QString(64, QLatin1Char('0')))},
        {{QStringLiteral("history"), QStringLiteral("-n"), QStringLiteral("0")}, {}, 2,
            QStringLiteral("-n takes a number of jobs from 1 up, e.g. 20, not '0'")},
        {{QStringLiteral("history"), QStringLiteral("-n"), QStringLiteral("2x")}, {}, 2,
            QStringLiteral("-n takes a number of jobs")},
        {{QStringLiteral("history"), QStringLiteral("-n")}, {}, 2, QStringLiteral("-n needs a value")},
        {{QStringLiteral("history"), QStringLiteral("--device"), QStringLiteral("1-2")}, {}, 2,
            QStringLiteral("--device takes BUS:DEV")},
        {{QStringLiteral("history"), QStringLiteral("old")}, {}, 2, QStringLiteral("history takes no argument")},
        {{QStringLiteral("history"), QStringLiteral("-l"), QStringLiteral("--json")}, {}, 2,
            QStringLiteral("history's -l shapes its table: not with --json or --export-journal")},
        {{QStringLiteral("history"), QStringLiteral("--long"), QStringLiteral("--export-journal")}, {}, 2,
            QStringLiteral("history's -l shapes its table")},
        {{QStringLiteral("update"), update}, {QStringLiteral("TARVEL_SIM_FAIL=write:2:50")}, 1,
            QStringLiteral("error writing")},
        // The splicer took the whole update: done, with the close that failed after it as a warning.
        {{QStringLiteral("update"), update}, {QStringLiteral("TARVEL_SIM_FAIL=close")}, 0,
            QStringLiteral(" Close Device Failed!\ntarvel-cli: warning: the splicer took the whole update, but "
                           "closing it failed\n")},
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
    // The checks are EXPECTs, so one wrong row does not hide the rows after it; the trace names
    // the row by its arguments.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const Result result = Cli(c.arguments, c.environment);
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.err.contains(c.message)) << result.err.toStdString();
    }
    // Several rows name f.bin as the target of a read-back that fails, one of them after seven
    // good blocks, and one row names s.bmp as the target of a frame that is too short. A file at
    // either path would mean that a failed command left partial output behind.
    EXPECT_FALSE(QFile::exists(Path(QStringLiteral("f.bin"))));
    EXPECT_FALSE(QFile::exists(Path(QStringLiteral("s.bmp"))));
}

// Requested help is a success: it goes to standard output with status 0. Running the program
// without arguments puts the usage on stderr with status 2, as the first row of `ErrorsAndUsage`
// checks.
TEST_F(CliTest, HelpAndVersion)
{
    const Result help = Cli({QStringLiteral("--help")});
    EXPECT_EQ(help.status, 0);
    for (const char* command :
        {"update", "read-frame", "convert-bmp", "frame-to-bmp", "view-frame", "prepare-firmware"})
        EXPECT_TRUE(help.out.contains(QLatin1String(command))) << command;
    // The newline and the two blanks in front tie the synopsis to the start of its own line, so
    // the same words inside a sentence would not satisfy the check.
    EXPECT_TRUE(help.out.contains(QStringLiteral("\n  history [-l|--long | --json | --export-journal] [--utc] [-n N] "
                                                 "[--device BUS:DEV | --serial TEXT | --port PATH]")));
    for (const char* option : {"--version", "-V"}) {
        const Result version = Cli({QLatin1String(option)});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, QStringLiteral("tarvel-cli 1.0.0.1\n")) << option;
    }
    // `--help` after a command is answered before the command's arguments are checked:
    // `view-frame` without its two files would otherwise end with status 2.
    const Result subcommandHelp = Cli({QStringLiteral("view-frame"), QStringLiteral("--help")});
    EXPECT_EQ(subcommandHelp.status, 0);
    EXPECT_TRUE(subcommandHelp.out.contains(QStringLiteral("--packed")));
    // Each mode with the header's fill byte and the dialog's command that sends the same.
    const Result update = Cli({QStringLiteral("update"), QStringLiteral("--help")});
    // Each row is compared with its column blanks and its newline, so a change of the table's
    // layout fails here too. Modes 0 and 3 have a command number but no name after it.
    for (const char* mode :
        {"    0           0x55, command 1002\n", "    1, program  0xAA, command 1006, Program Update\n",
            "    2, firmware 0x33, command 1010, Firmware Update\n", "    3           0x22, command 1004\n"})
        EXPECT_TRUE(update.out.contains(QLatin1String(mode))) << mode << update.out.toStdString();
}

// Runs each job twice, once by the program and once by the dialog, and compares the bytes the two
// splicers received as well as the texts. The dialog serves as the reference, so a change to the
// protocol or to a text has to reach both front ends.
TEST_F(CliTest, UpdateSendsWhatTheDialogSendsInEachMode)
{
    // 200 bytes are three full blocks and one of 8 bytes. With the 64-byte header and the 64-byte
    // end block, each side receives 328 bytes.
    const std::vector<uint8_t> data = Pattern(200, 3);
    const QString path = WriteFile(QStringLiteral("same.bin"), data);
    struct Case {
        const char* mode;
        int command;
    };
    for (const Case& c : {Case{"program", 1006}, Case{"firmware", 1010}, Case{"0", 1002}, Case{"3", 1004}}) {
        SCOPED_TRACE(c.mode);
        // `ReceivedByCli` reads the whole transcript, so what an earlier mode left there would be
        // counted with this one.
        QFile::remove(Path(QStringLiteral("transcript.txt")));
        const Result result = Cli({QStringLiteral("update"), QStringLiteral("--mode"), QLatin1String(c.mode), path});
        EXPECT_EQ(result.status, 0) << result.err.toStdString();
        // The splicer in this process keeps what it received until it is reset. The reset comes
        // before the command, and the path is queued first because the command asks for its file
        // while it runs.
        sim::Reset();
        prompts->answers.push_back(path);
        dlg->OnCommand(c.command);
        EXPECT_EQ(ReceivedByCli(), sim::Splicer().received);
        // The dialog's texts, a line each.
        const QString dialogTexts = dlg->GetDlgItemText(1003).replace(QLatin1Char('\r'), QLatin1Char('\n'));
        // Containment, not equality: the program's stderr also holds the checksum line in front
        // and the outcome line behind, neither of which is in the dialog's text control.
        EXPECT_TRUE(result.err.contains(dialogTexts)) << result.err.toStdString();
        // Then the window's outcome line, which names the mode's job.
        EXPECT_TRUE(TimesMasked(result.err)
                        .endsWith(QStringLiteral(" total number is 200\n Data transmission completion !\nClose Device "
                                                 "Success! \n")
                            + TimesMasked(dlg->SplicerLineText()) + QLatin1Char('\n')))
            << result.err.toStdString() << dlg->SplicerLineText().toStdString();
    }
}

// The header the splicer receives in each mode: the mode's fill byte in bytes 0-59, then the count
// of data blocks, little-endian.
TEST_F(CliTest, EachModeSendsItsFillByteAndTheBlockCountInTheHeader)
{
    const QString path = WriteFile(QStringLiteral("blocks.bin"), Pattern(64 * 300 + 5, 4));  // 301 blocks
    // 301 is 0x012D, that is 1 * 256 + 45, so the low byte 0x2D comes first. A count above 255 is
    // needed here: with a smaller one the upper three bytes would all be zero, and a count cut to
    // one byte would pass unnoticed.
    const std::vector<uint8_t> count = {0x2D, 0x01, 0x00, 0x00};
    struct Case {
        QStringList mode;
        uint8_t fill;
    };
    const QString modeOption = QStringLiteral("--mode");
    // The first row gives no mode and expects the fill byte of mode 1, which makes program update
    // the default. Modes 1 and 2 appear by number and by name, and both spellings must give the
    // same header.
    const Case cases[] = {
        {{}, 0xAA},
        {{modeOption, QStringLiteral("0")}, 0x55},
        {{modeOption, QStringLiteral("1")}, 0xAA},
        {{modeOption, QStringLiteral("program")}, 0xAA},
        {{modeOption, QStringLiteral("2")}, 0x33},
        {{modeOption, QStringLiteral("firmware")}, 0x33},
        {{modeOption, QStringLiteral("3")}, 0x22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.join(QLatin1Char(' ')).toStdString());
        // Without this the first 64 bytes of the transcript would still be the header of the first
        // mode, and every later row would compare against the wrong one.
        QFile::remove(Path(QStringLiteral("transcript.txt")));
        const Result result = Cli(QStringList{QStringLiteral("update")} + c.mode + QStringList{path});
        EXPECT_EQ(result.status, 0) << result.err.toStdString();
        // 60 fill bytes and the four count bytes make up the 64-byte header.
        std::vector<uint8_t> header(60, c.fill);
        header.insert(header.end(), count.begin(), count.end());
        const std::vector<uint8_t> received = ReceivedByCli();
        // Header, 19205 data bytes and end block: 19333 bytes in all. The last data block goes out
        // at its real length of 5 bytes, without padding. The size has to hold before the next
        // line runs, because that line reads 64 bytes from the start of the vector.
        ASSERT_EQ(received.size(), 64u + 64 * 300 + 5 + 64);
        EXPECT_EQ(std::vector<uint8_t>(received.begin(), received.begin() + 64), header);
    }
}

// The outcome line after tarvel-cli's texts is the window's splicer line for the same job, word
// for word but the time it took.
TEST_F(CliTest, TheOutcomeLineIsTheWindowsForTheSameJob)
{
    // 300 bytes make five data blocks, the last of 44 bytes; the percentages in the table below
    // are shares of these five.
    const QString update = WriteFile(QStringLiteral("u.bin"), Pattern(300, 9));
    const QString frame = Path(QStringLiteral("f.bin"));
    // One job as both front ends get it: arguments and environment for the program, a command
    // number and chooser answers for the window. One `outcome` serves both, which is what ties the
    // two texts together.
    struct Case {
        const char* name;
        QStringList arguments;
        const char* devices;  // as TARVEL_SIM_DEVICES gives them; null: one splicer
        const char* failures;  // as TARVEL_SIM_FAIL gives them
        int command;
        std::vector<std::optional<QString>> answers;  // the window's choosers', in order; nullopt cancels
        QString outcome;  // the line, its time masked
    };
    const QStringList updateArguments = {QStringLiteral("update"), update};
    const QStringList readArguments = {QStringLiteral("read-frame"), frame};
    // Writes count the header as transfer 0, so `write:3` is data block 3; two of five blocks were
    // through, hence 40 %. Reads have no header, so `read:5` is block 6, and 5 of 4800 rounds down
    // to 0 %. The refused claim has no chooser answer, as the window fails before it asks for a
    // file. The failed read-back still shows one chooser, which the test cancels, and the line
    // must report the failure all the same.
    const Case cases[] = {
        {"an update unplugged at block 3", updateArguments, nullptr, "write:3:50:ENODEV", 1006, {update},
            QStringLiteral("Failed at block 3 of 5 (40 %): the splicer is gone: it was unplugged or switched off. It "
                           "holds an incomplete update: reconnect it and run the update again.")},
        {"an update the splicer took short", updateArguments, nullptr, "write:2:1:short=10", 1006, {update},
            QStringLiteral("Failed at block 2 of 5 (20 %): the splicer took 10 of 64 bytes of block 2. It holds an "
                           "incomplete update: run the update again.")},
        {"an update another program's claim refused", updateArguments, "4711:2221@claim=EBUSY", "", 1006, {},
            QStringLiteral("Failed: splicer 001:002 is busy: another program holds its interface")},
        {"a read-back that failed", readArguments, nullptr, "read:5:50", 1012, {std::nullopt},
            QStringLiteral("Failed at block 6 of 4800 (0 %): every attempt failed (Input/output error).")},
        {"a read-back saved", readArguments, nullptr, "", 1012, {frame},
            QStringLiteral("Read 300 KiB from 001:002 in T s, saved to ") + frame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable is set even when it is empty, which stands for no failures.
        QStringList environment = {QStringLiteral("TARVEL_SIM_FAIL=") + QLatin1String(c.failures)};
        // A null pointer has to leave the variable unset so that the default splicer is there.
        // Setting it to an empty text would take the splicer away.
        if (c.devices)
            environment << QStringLiteral("TARVEL_SIM_DEVICES=") + QLatin1String(c.devices);
        const Result result = Cli(c.arguments, environment);
        // The output ends with a newline, so the last section is empty and section -2 is the last
        // full line: "a\nb\n" gives "b".
        const QString lastLine = result.err.section(QLatin1Char('\n'), -2, -2);
        EXPECT_EQ(TimesMasked(lastLine), c.outcome) << result.err.toStdString();

        // The reset comes first so that failures and devices of the previous case do not carry
        // over; then the simulated splicer gets the same two settings the program got through its
        // environment.
        sim::Reset();
        sim::ApplyEnvironment(sim::Splicer(), {c.devices, c.failures});
        prompts->answers.assign(c.answers.begin(), c.answers.end());
        dlg->OnCommand(c.command);
        // An answer left over means the window took another path than the row assumes, and it
        // would be handed to the next case's first chooser.
        EXPECT_TRUE(prompts->answers.empty()) << "a chooser the test answered did not appear";
        EXPECT_EQ(TimesMasked(dlg->SplicerLineText()), c.outcome);
    }
}

// Takes one frame through the three frame commands: read back from the splicer, exported as a BMP
// and drawn as a picture. The first result is compared with the bytes the splicer was given, the
// other two with what the dialog makes of the same file.
TEST_F(CliTest, ReadFrameAndFrameToolsWriteWhatTheDialogWrites)
{
    // A frame is 307200 bytes, which is 640 x 480 at one byte per pixel, 300 KiB, or 4800 blocks
    // of 64 bytes.
    const std::vector<uint8_t> frame = Pattern(kFrameBytes, 5);
    const QString delivered = WriteFile(QStringLiteral("delivered.bin"), frame);
    // TARVEL_SIM_FRAME names the file whose bytes the simulated splicer delivers, so the saved
    // copy can be compared byte for byte.
    const Result read = Cli({QStringLiteral("read-frame"), Path(QStringLiteral("cli.bin"))},
        {QStringLiteral("TARVEL_SIM_FRAME=") + delivered});
    EXPECT_EQ(read.status, 0) << read.err.toStdString();
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli.bin"))), frame);
    // `%1` stands in the expected text twice and a single `arg` call fills both places, so the
    // status line and the outcome line have to name the same path.
    EXPECT_TRUE(
        TimesMasked(read.err).endsWith(QStringLiteral("saved %1 (307200 bytes)\nRead 300 KiB from 001:002 in T s, "
                                                      "saved to %1\n")
                                           .arg(Path(QStringLiteral("cli.bin")))))
        << read.err.toStdString();

    // frame-to-bmp against the dialog's export.
    EXPECT_EQ(Cli({QStringLiteral("frame-to-bmp"), delivered, Path(QStringLiteral("cli.bmp"))}).status, 0);
    // The export asks twice, first for the frame and then for the BMP to write, and the answers
    // are taken in that order.
    prompts->answers = {delivered, Path(QStringLiteral("dialog.bmp"))};
    dlg->OnCommand(1015);
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli.bmp"))), ReadBytes(Path(QStringLiteral("dialog.bmp"))));
    // Equality alone would also hold for two files that are cut short in the same way; the size
    // rules that out.
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli.bmp"))).size(), kFrameBmpBytes);

    // view-frame against the dialog's preview, both viewers.
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "grey");
        QStringList arguments = {QStringLiteral("view-frame"), delivered, Path(QStringLiteral("view.png"))};
        // Without the option the picture is the grey one, so the first round also checks the
        // default.
        if (packed)
            arguments << QStringLiteral("--packed");
        ASSERT_EQ(Cli(arguments).status, 0);
        const QImage png(Path(QStringLiteral("view.png")));
        // The size has to be right before the pixels are read, because the points below reach up
        // to (639, 479).
        ASSERT_EQ(png.size(), QSize(640, 480));
        prompts->answers = {delivered};
        dlg->OnCommand(packed ? 1014 : 1013);
        // The dialog draws the picture at x = 50, and at y = 100 for the grey viewer or 101 for
        // the packed one. Picture point (0, 0) is therefore canvas point (50, 101) when packed.
        const int top = packed ? 101 : 100;
        // The four corners show a flip or a shift by one row or column, and the point inside shows
        // rows that are read at the wrong length.
        for (const QPoint p : {QPoint(0, 0), QPoint(639, 0), QPoint(0, 479), QPoint(639, 479), QPoint(123, 321)})
            EXPECT_EQ(png.pixel(p), dlg->CanvasPixel(p.x() + 50, p.y() + top)) << p.x() << "," << p.y();
    }
}

// Checks both sides of the terminal test: through a pipe there must be no bar and no carriage
// return, which would spoil a log, and on a terminal the line must fit the width.
TEST_F(CliTest, ProgressBarOnlyOnATerminal)
{
    // Exactly 300 full blocks, so the finished line reads "300 of 300 blocks".
    const QString path = WriteFile(QStringLiteral("p.bin"), Pattern(64 * 300, 7));
    const Result piped = Cli({QStringLiteral("update"), path});
    EXPECT_EQ(piped.status, 0);
    EXPECT_FALSE(piped.err.contains(QStringLiteral("blocks  ")));
    EXPECT_FALSE(piped.err.contains(QLatin1Char('\r')));

    // `script` gives the program a terminal; its output then carries the bar.
    if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
        GTEST_SKIP() << "script(1) is not installed";
    // Runs an update under script(1) and returns all that reached the terminal. On a terminal
    // stdout and stderr are one stream, so the bar, which the program writes to stderr, arrives on
    // script's standard output. The typescript itself goes to /dev/null. The width is passed in
    // COLUMNS. `path` is put into a shell command line without quotes, so the test's folder needs
    // a path without blanks.
    const auto onTerminal = [&](const QString& columns) {
        QProcess process;
        QProcessEnvironment environment = CliEnvironment(Folder(), Path(QStringLiteral("transcript.txt")));
        if (!columns.isEmpty())
            environment.insert(QStringLiteral("COLUMNS"), columns);
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("script"),
            {QStringLiteral("-qec"), QStringLiteral(TARVEL_CLI " update ") + path, QStringLiteral("/dev/null")});
        EXPECT_TRUE(process.waitForFinished(60000));
        return QString::fromUtf8(process.readAllStandardOutput());
    };
    // The window's splicer line, with the bar after the splicer where the terminal has room for it.
    const QString wide = onTerminal(QStringLiteral("120"));
    // At 100 % all 30 cells of the bar are filled. The earlier redraws are in the output as well,
    // so this looks for the finished state anywhere in it.
    EXPECT_TRUE(wide.contains(QStringLiteral("001:002  program update  [") + QString(30, QLatin1Char('#'))
        + QStringLiteral("]  100 %  300 of 300 blocks")))
        << wide.toStdString();
    // A narrow one gets the line without the bar, cut short of its last column so that it never wraps.
    const QString narrow = onTerminal(QStringLiteral("40"));
    // The expected text is 39 characters long, one less than the 40 columns, with its last three
    // taken by the dots. The carriage return goes back to the start of the line, and the escape
    // sequence after the text clears what a longer earlier line left there.
    EXPECT_TRUE(narrow.contains(QStringLiteral("\r001:002  program update  100 %  300 ...\x1b[K")))
        << narrow.toStdString();
    EXPECT_FALSE(narrow.contains(QStringLiteral("[#"))) << narrow.toStdString();
}

// Sends real signals to a running transfer. One signal lets the attempt under way finish, then
// releases and closes the splicer and records the job as stopped. A second one ends the program at
// once, without the release, the close or the closing record.
TEST_F(CliTest, AStopSignalEndsTheTransferAtTheNextAttemptAndClosesTheDevice)
{
    // Each transfer takes a second, so the signal arrives while the first attempt is under way.
    const QString update = WriteFile(QStringLiteral("u.bin"), Pattern(200, 9));
    // The read-back is stopped long before its 4800 blocks are in, so this file must not exist
    // after any of the cases.
    const QString frame = Path(QStringLiteral("frame.bin"));
    // `repeats` is the number of signals sent and decides which of the two endings is expected
    // further down.
    struct Case {
        const char* name;
        QStringList arguments;
        int signal;
        int repeats;
        QString said;
        QString outcome;  // the last line, as the window's splicer line says it; none after a quit
    };
    // 500 s is the time limit of a single transfer, 500000 ms in the calls that `--verbose`
    // traces, and therefore the longest an attempt under way can hold up the stop.
    const QString waiting
        = QStringLiteral("stopping when the current transfer attempt ends, which can take up to 500 s");
    // The attempt under way is the header for an update, so no data block has gone and the job
    // stops at block 1 of 4. For a read-back it is the first block, which still arrives, so the
    // job stops at block 2 of 4800.
    const Case cases[] = {
        {"Ctrl-C during an update", {QStringLiteral("update"), update}, SIGINT, 1,
            QStringLiteral("stopped by SIGINT: 0 of 4 blocks were sent, so the splicer holds an incomplete update"),
            QStringLiteral("Stopped at block 1 of 4 (0 %) by SIGINT: the splicer holds an incomplete update")},
        {"SIGTERM during an update", {QStringLiteral("update"), update}, SIGTERM, 1,
            QStringLiteral("stopped by SIGTERM: 0 of 4 blocks were sent"),
            QStringLiteral("Stopped at block 1 of 4 (0 %) by SIGTERM: the splicer holds an incomplete update")},
        {"SIGHUP during a read-back", {QStringLiteral("read-frame"), frame}, SIGHUP, 1,
            QStringLiteral("stopped by SIGHUP: nothing was saved; the splicer is released and closed"),
            QStringLiteral("Stopped at block 2 of 4800 (0 %) by SIGHUP")},
        {"a second signal", {QStringLiteral("update"), update}, SIGTERM, 2,
            QStringLiteral("quitting at once: 001:002 holds an incomplete update: update it again; the kernel releases "
                           "the splicer's interface"),
            {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString transcript = Path(QStringLiteral("transcript.txt"));
        // The wait below looks for a call in the transcript; an old file would satisfy it before
        // the new process had opened the splicer.
        QFile::remove(transcript);
        QProcess process;
        QProcessEnvironment env = CliEnvironment(Folder(), transcript);
        // The latency is in microseconds, so each transfer takes one second.
        env.insert(QStringLiteral("TARVEL_SIM_LATENCY_US"), QStringLiteral("1000000"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TARVEL_CLI), c.arguments);
        ASSERT_TRUE(process.waitForStarted());
        // The claim is the last call before the first transfer. Waiting for it rather than for a
        // fixed time keeps a slow start of the process from moving the signal to before the job.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return ReadFile(transcript).value_or("").find("usb_claim_interface") != std::string::npos; }, 30000));
        QTest::qWait(300);  // into the first attempt, which takes a second
        // The pause lets the program take the first signal before the next is sent, since two
        // pending signals of the same kind count as one. With the 300 ms before, even the second
        // signal comes about 400 ms into the first attempt of one second.
        for (int k = 0; k < c.repeats; ++k) {
            ::kill(pid_t(process.processId()), c.signal);
            QTest::qWait(100);
        }
        // The process may have ended while the test waited in `qWait`, and `waitForFinished`
        // returns false for a process that no longer runs; so the state is asked first.
        ASSERT_TRUE(process.state() == QProcess::NotRunning || process.waitForFinished(10000));
        // The program must end by its own exit, not by the signal's default action, and report the
        // shell's convention of 128 plus the signal number: 130 for SIGINT, 143 for SIGTERM, 129
        // for SIGHUP.
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 128 + c.signal);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        EXPECT_TRUE(err.contains(waiting)) << err.toStdString();
        EXPECT_TRUE(err.contains(c.said)) << err.toStdString();
        // After a quit there is no outcome line, so the row leaves it empty and the check is
        // skipped.
        if (!c.outcome.isEmpty())
            EXPECT_EQ(err.section(QLatin1Char('\n'), -2, -2), c.outcome) << err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(frame));
        const std::string calls = ReadFile(transcript).value_or("");
        // The transcript has to end with the release and the close, in this order, exactly when a
        // single signal was sent. After a second signal these calls are absent and the kernel lets
        // go of the interface.
        const bool closed = calls.ends_with("usb_release_interface 0 -> 0\nusb_close -> 0\n");
        EXPECT_EQ(closed, c.repeats == 1) << calls;
        // A stopped job goes into the history; a second signal quits before anything more is written,
        // and the job's begun line reads back as interrupted.
        const std::vector<QJsonObject> history = History();
        // One record per case, because the history is removed at the end of each round. The lines
        // below call `back()`, which needs at least one record.
        ASSERT_EQ(history.size(), size_t{1});
        EXPECT_EQ(history.back()[QStringLiteral("result")],
            c.repeats == 1 ? QStringLiteral("stopped") : QStringLiteral("interrupted"));
        // An update quit at once says so in its record too.
        if (c.repeats == 2)
            EXPECT_EQ(history.back()[QStringLiteral("cause")],
                QStringLiteral("the splicer holds an incomplete update: update it again"));
        if (c.repeats == 1) {
            // The recorded cause is the beginning of what stderr says, so `said` has to start with
            // it.
            const QString cause = history.back()[QStringLiteral("cause")].toString();
            EXPECT_EQ(history.back()[QStringLiteral("result")], QStringLiteral("stopped"));
            EXPECT_TRUE(cause.startsWith(QStringLiteral("stopped by SIG")) && c.said.startsWith(cause))
                << cause.toStdString();
            // The attempt under way goes through: the header of an update, the first block of a read-back.
            EXPECT_EQ(
                history.back()[QStringLiteral("blocks")], c.arguments.front() == QStringLiteral("read-frame") ? 1 : 0);
        }
        // Takes this case's record away, so that the next case finds its own record as the only
        // one.
        QFile::remove(HistoryFile());
        // No transfer after the one under way when the signal came.
        EXPECT_LE(QString::fromStdString(calls).count(QStringLiteral("usb_bulk_")), 1);
    }
}

// Gives the same picture, and then the same firmware file, to the program and to the dialog, and
// compares the files they write. Fixed sizes are checked as well, so that two equally wrong
// results do not pass.
TEST_F(CliTest, PictureAndFirmwareToolsWriteWhatTheDialogWrites)
{
    // A 3 x 2 picture: its rows need padding, so stride mistakes show.
    const std::vector<std::vector<Bgr>> rows = {{{0x40, 0x80, 0xC0}, {0xFF, 0xFF, 0xFF}, {0x00, 0x3F, 0x41}},
        {{0x10, 0x20, 0x30}, {0xC0, 0x00, 0x80}, {0x7F, 0xBF, 0xFF}}};
    // Three pixels of three bytes are 9 bytes, and BMP rows are padded to a multiple of four, so
    // each row takes 12 bytes in the file.
    const QString bmp = WriteFile(QStringLiteral("in.bmp"), Bmp(3, 2).Pixels(PixelRows(3, rows)).Bytes());
    // One run writes both outputs, for which the dialog needs three commands.
    const Result converted = Cli({QStringLiteral("convert-bmp"), bmp, QStringLiteral("--raw"),
        Path(QStringLiteral("cli.raw")), QStringLiteral("--text"), Path(QStringLiteral("cli.txt"))});
    EXPECT_EQ(converted.status, 0) << converted.err.toStdString();
    EXPECT_TRUE(converted.err.contains(QStringLiteral("bmp height is 2  ,bmp width is 3 ")));
    // Command 1007 loads the picture, and 1008 and 1009 save the raw and the text form of what was
    // loaded, so 1007 has to come first. Each command asks for one path.
    prompts->answers = {bmp};
    dlg->OnCommand(1007);
    prompts->answers = {Path(QStringLiteral("dialog.raw"))};
    dlg->OnCommand(1008);
    prompts->answers = {Path(QStringLiteral("dialog.txt"))};
    dlg->OnCommand(1009);
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli.raw"))), ReadBytes(Path(QStringLiteral("dialog.raw"))));
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli.txt"))), ReadBytes(Path(QStringLiteral("dialog.txt"))));
    // One byte per pixel and no row padding: 3 x 2 gives 6.
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli.raw"))).size(), 6u);

    // Firmware with a label that needs code page 936.
    const QString rbf = WriteFile(QStringLiteral("in.rbf"), Pattern(130, 11));
    // The label is seven characters but 9 bytes in code page 936: five ASCII characters, the blank
    // among them, and two Chinese characters of two bytes each.
    const QString label = QStringLiteral("V1.2 中文");
    const Result prepared
        = Cli({QStringLiteral("prepare-firmware"), rbf, QStringLiteral("--label"), label, QStringLiteral("--text"),
            Path(QStringLiteral("cli-fw.txt")), QStringLiteral("--image"), Path(QStringLiteral("cli-fw.bin"))});
    EXPECT_EQ(prepared.status, 0) << prepared.err.toStdString();
    // The dialog takes the label from its input field, so the text has to be there before command
    // 1011 runs.
    dlg->findChild<QLineEdit*>(QStringLiteral("control1016"))->setText(label);
    // The dialog asks for the firmware, then for the text file, then for the image; swapping the
    // last two would compare each file with the wrong one.
    prompts->answers = {rbf, Path(QStringLiteral("dialog-fw.txt")), Path(QStringLiteral("dialog-fw.bin"))};
    dlg->OnCommand(1011);
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli-fw.txt"))), ReadBytes(Path(QStringLiteral("dialog-fw.txt"))));
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli-fw.bin"))), ReadBytes(Path(QStringLiteral("dialog-fw.bin"))));
    EXPECT_EQ(ReadBytes(Path(QStringLiteral("cli-fw.bin"))).size(), 192u + 9u);  // 130 + 62 fill + 9 label bytes
}

// Every row ends with status 2 and leaves none of the named output files behind, because each
// input or path is refused before anything is kept.
TEST_F(CliTest, PictureAndFirmwareErrors)
{
    // Three bytes without the BMP signature "BM", too short for a header as well.
    const QString notBmp = WriteFile(QStringLiteral("x.bmp"), "PNG");
    const QString eightBit = WriteFile(QStringLiteral("8.bmp"), Bmp(2, 2).BitCount(8).Bytes());
    // Its bit count is told before the offset of its pixel data, which lies past its end.
    std::vector<uint8_t> farOffset = Bmp(2, 2).BitCount(8).OffBits(5000).Bytes();
    // 54 bytes are the two BMP headers (14 and 40 bytes) with no pixel data behind them, while the
    // header puts the pixels at offset 5000.
    farOffset.resize(54);
    const QString eightBitFar = WriteFile(QStringLiteral("8far.bmp"), farOffset);
    // A 4 x 4 picture of three bytes per pixel needs 48 bytes of pixel data; this one has 10.
    const QString truncated = WriteFile(QStringLiteral("t.bmp"), Bmp(4, 4).Pixels(std::vector<uint8_t>(10)).Bytes());
    // The firmware file itself is fine, so the rows that use it fail for their options, output
    // path or label alone.
    const QString rbf = WriteFile(QStringLiteral("f.rbf"), Pattern(10, 1));
    struct Case {
        QStringList arguments;
        int status;
        QString message;
    };
    // In the row with "no/o.txt" only the text file's folder is missing, yet the image must not
    // appear either: the pair of files is written together or not at all. The label row checks
    // that a character outside code page 936 is refused, not replaced.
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
        // The splicer would show a character that its code page lacks as a question mark.
        {{QStringLiteral("prepare-firmware"), rbf, QStringLiteral("--label"), QStringLiteral("V1 \U0001F642"),
             QStringLiteral("--text"), Path(QStringLiteral("o.txt")), QStringLiteral("--image"),
             Path(QStringLiteral("o.bin"))},
            2,
            QStringLiteral(
                "--label \"V1 \U0001F642\" cannot be written in code page 936, the splicer's: nothing was written")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const Result result = Cli(c.arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.err.contains(c.message)) << result.err.toStdString();
    }
    // These are checked after the whole table, so a file left by any of the rows shows up here.
    for (const char* never : {"t.raw", "o.txt", "o.bin"})
        EXPECT_FALSE(QFile::exists(Path(QLatin1String(never)))) << never;
}

// The hint about the udev rule has to appear when the system refuses access and to stay away for
// other failures, where it would send the user after the wrong cause.
TEST_F(CliTest, PermissionFailuresNameTheUdevRule)
{
    const QString update = WriteFile(QStringLiteral("u.bin"), Pattern(100, 1));
    // `eacces` makes the simulated transfer fail with a permission error. The run further down
    // repeats the same failure without it and gets the general text only.
    const Result denied
        = Cli({QStringLiteral("update"), update}, {QStringLiteral("TARVEL_SIM_FAIL=write:0:50,eacces")});
    EXPECT_EQ(denied.status, 1);
    EXPECT_TRUE(denied.err.contains(QStringLiteral("error writing\n")));
    EXPECT_TRUE(denied.err.contains(QStringLiteral("60-tarvel.rules"))) << denied.err.toStdString();
    const Result failed = Cli({QStringLiteral("update"), update}, {QStringLiteral("TARVEL_SIM_FAIL=write:0:50")});
    EXPECT_EQ(failed.status, 1);
    EXPECT_FALSE(failed.err.contains(QStringLiteral("60-tarvel.rules")));
    // Here the permission error comes from setting the configuration, before any transfer, and in
    // the other command: the hint does not depend on where access was refused.
    const Result frame = Cli({QStringLiteral("read-frame"), Path(QStringLiteral("f.bin"))},
        {QStringLiteral("TARVEL_SIM_FAIL=config,eacces")});
    EXPECT_EQ(frame.status, 1);
    EXPECT_TRUE(frame.err.contains(QStringLiteral("60-tarvel.rules")));
}

// The fields every record of this test run holds alike.
void ExpectCommonFields(const QJsonObject& record)
{
    // The time and the id differ from run to run, so only their form is checked: UTC to the second
    // with a closing Z, and 32 lower-case hex digits. Both expressions are static and so are
    // compiled once for all calls.
    static const QRegularExpression utcTime(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
    EXPECT_TRUE(utcTime.match(record[QStringLiteral("time")].toString()).hasMatch());
    EXPECT_EQ(record[QStringLiteral("program")], QStringLiteral("tarvel-cli"));
    EXPECT_EQ(record[QStringLiteral("version")], QStringLiteral("1.0.0.1"));
    EXPECT_TRUE(record[QStringLiteral("seconds")].isDouble());
    EXPECT_GE(record[QStringLiteral("seconds")].toDouble(), 0.0);
    static const QRegularExpression jobId(QStringLiteral("^[0-9a-f]{32}$"));
    EXPECT_TRUE(jobId.match(record[QStringLiteral("id")].toString()).hasMatch());
}

// Checks the whole record of each kind of job against an expected object, so an extra field fails
// the test just as a missing or wrong one does.
TEST_F(CliTest, EveryUpdateAndReadBackGoesIntoTheHistory)
{
    // 200 bytes: the header is transfer 0, the four data blocks 1 to 4 (the last one the final
    // transfer), the end block 5.
    const QString update = QStringLiteral("u.bin");
    // The file is named relative to the test's folder, where the program runs. The record's "file"
    // has to hold the name as it was given, and sha256sum prints the same name.
    WriteFile(update, Pattern(200, 21));
    const QString frame = QStringLiteral("f.bin");
    const QString updateLine = Sha256sum(update);
    // 64 digits, two separators, the name and a newline: 72 characters for "u.bin". If sha256sum
    // gave anything else, the 64 characters taken below would not be a checksum.
    ASSERT_EQ(updateLine.size(), 64 + 2 + update.size() + 1) << updateLine.toStdString();
    const QString updateSum = updateLine.left(64);
    const QString permission
        = QStringLiteral("permission denied: install 60-tarvel.rules or join the plugdev group, see README");
    // `lastLine` has to occur in stderr directly before a newline, so it ends a line there but
    // need not be the last one.
    struct Case {
        const char* name;
        QStringList arguments;
        QStringList environment;
        int status;
        QJsonObject fields;  // besides the common ones; a field absent here is absent in the record
        QString lastLine;
    };
    // The fields that all the update rows share. 200 bytes make four data blocks, so "of" is 4;
    // the header and the end block are not counted.
    const QJsonObject updated{{QStringLiteral("job"), QStringLiteral("update")}, {QStringLiteral("mode"), 2},
        {QStringLiteral("file"), update}, {QStringLiteral("bytes"), 200}, {QStringLiteral("sha256"), updateSum},
        {QStringLiteral("splicer"), QStringLiteral("001:002")}, {QStringLiteral("port"), QStringLiteral("1-1")},
        {QStringLiteral("of"), 4}};
    // Returns a copy of the object with the given fields added. A key that is already there is
    // overwritten, which is how the row without a splicer turns "splicer" into null.
    const auto with = [](QJsonObject object, std::initializer_list<std::pair<QString, QJsonValue>> fields) {
        for (const auto& [key, value] : fields)
            object.insert(key, value);
        return object;
    };
    const QJsonObject read{{QStringLiteral("job"), QStringLiteral("read-frame")}, {QStringLiteral("file"), frame},
        {QStringLiteral("splicer"), QStringLiteral("001:002")}, {QStringLiteral("port"), QStringLiteral("1-1")},
        {QStringLiteral("of"), 4800}};
    const QStringList firmware
        = {QStringLiteral("update"), QStringLiteral("--mode"), QStringLiteral("firmware"), update};
    // "retries" counts the failed attempts of transfers that went through in the end: 2 + 3 + 2 =
    // 7 in the second row. In the third row block 2 needed one retry and block 3 failed for good,
    // so blocks is 2 and retries 1. A transfer that comes short fails the job without a retry, and
    // so does a refused permission. A read-back that failed keeps "bytes" and "sha256" as null,
    // not absent.
    const Case cases[] = {
        {"an update", firmware, {}, 0,
            with(updated,
                {{QStringLiteral("result"), QStringLiteral("done")}, {QStringLiteral("blocks"), 4},
                    {QStringLiteral("retries"), 0}}),
            QStringLiteral("Close Device Success! ")},
        {"an update whose transfers needed retries", firmware,
            {QStringLiteral("TARVEL_SIM_FAIL=write:0:2,write:2:3,write:5:2")}, 0,
            with(updated,
                {{QStringLiteral("result"), QStringLiteral("done")}, {QStringLiteral("blocks"), 4},
                    {QStringLiteral("retries"), 7}}),
            QStringLiteral("7 retries: check the cable and hub")},
        {"an update that fails mid-stream", firmware, {QStringLiteral("TARVEL_SIM_FAIL=write:2:1,write:3:50")}, 1,
            with(updated,
                {{QStringLiteral("result"), QStringLiteral("failed")}, {QStringLiteral("blocks"), 2},
                    {QStringLiteral("retries"), 1},
                    {QStringLiteral("cause"),
                        QStringLiteral("error writing: every attempt failed (Input/output error)")}}),
            QStringLiteral("1 retry")},
        {"an update whose block 2 comes short", firmware, {QStringLiteral("TARVEL_SIM_FAIL=write:2:1:short=0")}, 1,
            with(updated,
                {{QStringLiteral("result"), QStringLiteral("failed")}, {QStringLiteral("blocks"), 1},
                    {QStringLiteral("retries"), 0},
                    {QStringLiteral("cause"),
                        QStringLiteral("error writing: the splicer took 0 of 64 bytes of block 2")}}),
            QStringLiteral("\nthe splicer took 0 of 64 bytes of block 2")},
        {"an update without the right", firmware, {QStringLiteral("TARVEL_SIM_FAIL=write:0:50,eacces")}, 1,
            with(updated,
                {{QStringLiteral("result"), QStringLiteral("failed")}, {QStringLiteral("blocks"), 0},
                    {QStringLiteral("retries"), 0},
                    {QStringLiteral("cause"), QStringLiteral("error writing: ") + permission}}),
            permission},
        {"an update whose claim is refused", firmware, {QStringLiteral("TARVEL_SIM_DEVICES=4711:2221@claim=EBUSY")}, 1,
            with(updated,
                {{QStringLiteral("result"), QStringLiteral("failed")}, {QStringLiteral("blocks"), 0},
                    {QStringLiteral("retries"), 0},
                    {QStringLiteral("cause"),
                        QStringLiteral("ERROR opening device!: busy: another program holds its interface")}}),
            QStringLiteral("tarvel-cli: ERROR opening device!\nbusy: another program holds its interface")},
        {"an update without a splicer", firmware, {QStringLiteral("TARVEL_SIM_DEVICES=")}, 1,
            [&] {
                // No splicer, no port.
                QJsonObject fields = with(updated,
                    {{QStringLiteral("result"), QStringLiteral("failed")}, {QStringLiteral("blocks"), 0},
                        {QStringLiteral("retries"), 0}, {QStringLiteral("splicer"), QJsonValue::Null},
                        {QStringLiteral("cause"), QStringLiteral("ERROR opening device!")}});
                // `with` can only add or replace fields, so the port has to be taken out here: the
                // record leaves it out, whereas the splicer is kept as null.
                fields.remove(QStringLiteral("port"));
                return fields;
            }(),
            QStringLiteral("no splicer found: check the cable and `lsusb`")},
        {"a frame read back", {QStringLiteral("read-frame"), frame},
            {QStringLiteral("TARVEL_SIM_FAIL=read:0:1,read:4799:2")}, 0,
            with(read,
                {{QStringLiteral("result"), QStringLiteral("done")}, {QStringLiteral("blocks"), 4800},
                    {QStringLiteral("retries"), 3}, {QStringLiteral("bytes"), 307200}}),
            QStringLiteral("3 retries: check the cable and hub")},
        {"a frame block that never comes", {QStringLiteral("read-frame"), frame},
            {QStringLiteral("TARVEL_SIM_FAIL=read:7:50")}, 1,
            with(read,
                {{QStringLiteral("result"), QStringLiteral("failed")}, {QStringLiteral("blocks"), 7},
                    {QStringLiteral("retries"), 0}, {QStringLiteral("bytes"), QJsonValue::Null},
                    {QStringLiteral("sha256"), QJsonValue::Null},
                    {QStringLiteral("cause"),
                        QStringLiteral("error reading!: every attempt failed (Input/output error)")}}),
            QStringLiteral("tarvel-cli: error reading! (nothing was saved)")},
        {"a frame block that comes short", {QStringLiteral("read-frame"), frame},
            {QStringLiteral("TARVEL_SIM_FAIL=read:7:1:short=40")}, 1,
            with(read,
                {{QStringLiteral("result"), QStringLiteral("failed")}, {QStringLiteral("blocks"), 7},
                    {QStringLiteral("retries"), 0}, {QStringLiteral("bytes"), QJsonValue::Null},
                    {QStringLiteral("sha256"), QJsonValue::Null},
                    {QStringLiteral("cause"),
                        QStringLiteral("error reading!: the splicer sent 40 of 64 bytes in block 8")}}),
            QStringLiteral("\nthe splicer sent 40 of 64 bytes in block 8")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A frame saved by an earlier row would otherwise still lie there, and its checksum would
        // be taken for this run's.
        QFile::remove(Path(frame));
        // The history grows from row to row, so each row is checked by the difference: exactly one
        // record more, and that one the last.
        const size_t before = History().size();
        const Result result = Cli(c.arguments, c.environment);
        EXPECT_EQ(result.status, c.status) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(c.lastLine + QStringLiteral("\n"))) << result.err.toStdString();
        const std::vector<QJsonObject> history = History();
        ASSERT_EQ(history.size(), before + 1);
        // Only a saved frame has a checksum, and it is known only after the run, so it is added
        // here and not in the table.
        QJsonObject expected = c.fields;
        // The frame saved, as sha256sum sees it.
        if (c.arguments.front() == QStringLiteral("read-frame") && c.status == 0)
            expected.insert(QStringLiteral("sha256"), Sha256sum(frame).left(64));
        // The fields that change from run to run are checked for their form and then removed, so
        // that the rest can be compared as a whole.
        QJsonObject record = history.back();
        ExpectCommonFields(record);
        for (const char* common : {"time", "program", "version", "id", "seconds"})
            record.remove(QLatin1String(common));
        EXPECT_EQ(record, expected) << QJsonDocument(record).toJson().toStdString();
        // An update says its checksum first, exactly as sha256sum does.
        EXPECT_EQ(result.err.startsWith(updateLine), c.arguments.front() == QStringLiteral("update"))
            << result.err.toStdString();
    }
}

// Compares the whole of stderr, so any status text that slips through `-q` fails the test.
// Standard output has to stay empty as well.
TEST_F(CliTest, QuietKeepsErrorsWarningsTheOutcomeAndTheChecksumLine)
{
    WriteFile(QStringLiteral("u.bin"), Pattern(100, 12));
    // Keeps its newline, so the expected texts below can start with it directly.
    const QString checksum = Sha256sum(QStringLiteral("u.bin"));
    const QStringList update = {QStringLiteral("update"), QStringLiteral("-q"), QStringLiteral("u.bin")};
    const QStringList frame = {QStringLiteral("read-frame"), QStringLiteral("--quiet"), QStringLiteral("f.bin")};
    const QString saved = QStringLiteral("saved f.bin (307200 bytes)\n");
    // The outcome line shows the first 12 of the 64 checksum digits; the full checksum is in the
    // line before it.
    const QString done = QStringLiteral("Done: program update, 100 bytes (2 blocks, sha256 %1) to 001:002 in T s")
                             .arg(checksum.left(12));
    const QString read = QStringLiteral("Read 300 KiB from 001:002 in T s, saved to f.bin");
    struct Case {
        const char* name;
        QStringList arguments;
        QString environment;
        int status;
        QString err;
    };
    // The same failing close ends an update with status 0 and a warning, but a read-back with
    // status 1. With no splicer there is only the error and no outcome line, since the error
    // already says all of it.
    const Case cases[] = {
        {"an update", update, {}, 0, checksum + done + QLatin1Char('\n')},
        {"an update whose transfers needed retries", update, QStringLiteral("TARVEL_SIM_FAIL=write:1:2"), 0,
            checksum + done + QStringLiteral(", 2 retries\n")},
        {"an update whose close fails", update, QStringLiteral("TARVEL_SIM_FAIL=close"), 0,
            checksum + QStringLiteral("tarvel-cli: warning: the splicer took the whole update, but closing it failed\n")
                + done + QLatin1Char('\n')},
        {"an update that fails", update, QStringLiteral("TARVEL_SIM_FAIL=write:1:50"), 1,
            checksum
                + QStringLiteral("tarvel-cli: error writing\nFailed at block 1 of 2 (0 %): every attempt failed "
                                 "(Input/output error). It holds an incomplete update: run the update again.\n")},
        {"a read-back whose transfers needed retries", frame, QStringLiteral("TARVEL_SIM_FAIL=read:3:1"), 0,
            saved + read + QStringLiteral(", 1 retry\n")},
        // Its exit status 1 comes of the close: the text that says so stays.
        {"a read-back whose close fails", frame, QStringLiteral("TARVEL_SIM_FAIL=close"), 1,
            QStringLiteral("Close Failed!\n") + saved + read + QLatin1Char('\n')},
        {"a read-back without a splicer", frame, QStringLiteral("TARVEL_SIM_DEVICES="), 1,
            QStringLiteral("tarvel-cli: ERROR opening device!\nno splicer found: check the cable and `lsusb`\n")},
    };
    // An empty `environment` has to become an empty list; a list with one empty text would hand
    // the program an entry without a name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = Cli(c.arguments, c.environment.isEmpty() ? QStringList() : QStringList{c.environment});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(TimesMasked(result.err), c.err);
        EXPECT_EQ(result.out, QString());
    }
}

// Checks the trace in two ways: with `-q` it must match the expected list line by line, and
// without `-q`, once its lines are taken out, the rest must equal the output of a plain run.
TEST_F(CliTest, VerboseTracesEachCallOnTheSplicerInOrderAndAddsNothingElse)
{
    WriteFile(QStringLiteral("u.bin"), Pattern(100, 14));
    // The first data block fails once: its failed attempt is traced with libusb's errno.
    const QStringList retry = {QStringLiteral("TARVEL_SIM_FAIL=write:1:1")};
    // The prefix of a traced call: bus and device number, two blanks and the start of a libusb
    // function name. It tells trace lines apart from the status texts.
    const QString call = QStringLiteral("001:002  usb_");
    // 100 bytes give a header, a block of 64, a last block of 36 and the end block. The failed
    // attempt and its repetition both appear, with a limit of 50000 ms; the header, the last data
    // block and the end block have 500000 ms.
    const QStringList transfers = {QStringLiteral("usb_open() = ok"), QStringLiteral("usb_set_configuration(1) = 0"),
        QStringLiteral("usb_claim_interface(0) = 0"),
        QStringLiteral("usb_bulk_write(ep 0x02, 64 bytes, 500000 ms) = 64"),
        QStringLiteral("usb_bulk_write(ep 0x02, 64 bytes, 50000 ms) = -5 EIO (Input/output error)"),
        QStringLiteral("usb_bulk_write(ep 0x02, 64 bytes, 50000 ms) = 64"),
        QStringLiteral("usb_bulk_write(ep 0x02, 36 bytes, 500000 ms) = 36"),
        QStringLiteral("usb_bulk_write(ep 0x02, 64 bytes, 500000 ms) = 64"),
        QStringLiteral("usb_release_interface(0) = 0"), QStringLiteral("usb_close() = 0")};
    // The tests' home gives no system bus: the job goes on without the sleep lock, and the trace
    // says so once, before the first transfer.
    const QString sleep
        = QStringLiteral("001:002  sleep is not held off during this job: no system bus: No such file or directory");
    QString trace;
    // Puts the calls into the form they are printed in and adds the note about sleep right after
    // the claim, which is the last call before the first transfer.
    for (const QString& line : transfers) {
        trace += QStringLiteral("001:002  ") + line + QLatin1Char('\n');
        if (line.startsWith(QStringLiteral("usb_claim_interface")))
            trace += sleep + QLatin1Char('\n');
    }
    // `-q` and `-v` together leave the checksum line, the trace and the outcome.
    const Result quiet
        = Cli({QStringLiteral("update"), QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("u.bin")}, retry);
    EXPECT_EQ(quiet.status, 0);
    const QString checksum = Sha256sum(QStringLiteral("u.bin"));
    EXPECT_EQ(TimesMasked(quiet.err),
        checksum + trace
            + QStringLiteral("Done: program update, 100 bytes (2 blocks, sha256 %1) to 001:002 in T s, 1 retry\n")
                  .arg(checksum.left(12)));

    // Beside the status texts, each call where it happens; without the trace's lines, what a plain run says.
    const auto untraced = [&](const QString& err) {
        QStringList lines = err.split(QLatin1Char('\n'));
        lines.removeIf([&](const QString& line) { return line.startsWith(call) || line == sleep; });
        return lines.join(QLatin1Char('\n'));
    };
    const Result verbose = Cli({QStringLiteral("update"), QStringLiteral("--verbose"), QStringLiteral("u.bin")}, retry);
    EXPECT_TRUE(
        verbose.err.contains(QStringLiteral("Success opening device!\nu.bin\n001:002  usb_set_configuration(1) = 0\n")))
        << verbose.err.toStdString();
    // The plain run gets the same failure, so both outputs report the one retry and can differ
    // only in the trace.
    EXPECT_EQ(TimesMasked(untraced(verbose.err)),
        TimesMasked(Cli({QStringLiteral("update"), QStringLiteral("u.bin")}, retry).err));

    // A read-back: 4800 reads, the last block's failed attempt among them.
    const QStringList lastRetried = {QStringLiteral("TARVEL_SIM_FAIL=read:4799:1")};
    const Result read = Cli({QStringLiteral("read-frame"), QStringLiteral("-v"), QStringLiteral("f.bin")}, lastRetried);
    EXPECT_EQ(read.status, 0);
    // The read-back starts with the same open, configuration and claim as the update, and below it
    // ends with the same release and close.
    QStringList expected = transfers.mid(0, 3);
    const QString block = QStringLiteral("usb_bulk_read(ep 0x82, 64 bytes, 500000 ms) = ");
    // Blocks 0 to 4798 arrive at the first attempt. Block 4799 fails once and then arrives, so
    // there are 4801 read calls for 4800 blocks.
    for (int k = 0; k < 4799; ++k)
        expected << block + QStringLiteral("64");
    expected << block + QStringLiteral("-5 EIO (Input/output error)") << block + QStringLiteral("64")
             << transfers.mid(transfers.size() - 2);
    QStringList traced = read.err.split(QLatin1Char('\n')).filter(QRegularExpression(QStringLiteral("^001:002  usb_")));
    // The prefix "001:002  " is 9 characters long; without it the lines have the form of
    // `transfers`.
    for (QString& line : traced)
        line.remove(0, 9);
    EXPECT_EQ(traced, expected);
    // The note comes once per job, not once per transfer.
    EXPECT_EQ(read.err.count(sleep), 1);
    EXPECT_EQ(TimesMasked(untraced(read.err)),
        TimesMasked(Cli({QStringLiteral("read-frame"), QStringLiteral("f.bin")}, lastRetried).err));
}

// Standard output under `--json` has to be the record and nothing else, so that a script can parse
// it whole. Status texts stay on stderr.
TEST_F(CliTest, JsonPrintsTheJobsRecordAsTheHistoryKeepsIt)
{
    WriteFile(QStringLiteral("u.bin"), Pattern(100, 13));
    // `result` is the word expected in the record. A failed job prints its record too, so a script
    // need not depend on the exit status alone.
    struct Case {
        const char* name;
        QStringList arguments;
        QString environment;
        int status;
        const char* result;
    };
    const QStringList update = {QStringLiteral("update"), QStringLiteral("--json"), QStringLiteral("u.bin")};
    const Case cases[] = {
        {"an update", update, {}, 0, "done"},
        {"an update that fails", update, QStringLiteral("TARVEL_SIM_FAIL=write:1:50"), 1, "failed"},
        {"an update without a splicer", update, QStringLiteral("TARVEL_SIM_DEVICES="), 1, "failed"},
        {"a quiet read-back",
            {QStringLiteral("read-frame"), QStringLiteral("-q"), QStringLiteral("--json"), QStringLiteral("f.bin")}, {},
            0, "done"},
        {"a read-back that fails", {QStringLiteral("read-frame"), QStringLiteral("--json"), QStringLiteral("f.bin")},
            QStringLiteral("TARVEL_SIM_FAIL=read:2:50"), 1, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = Cli(c.arguments, c.environment.isEmpty() ? QStringList() : QStringList{c.environment});
        EXPECT_EQ(result.status, c.status) << result.err.toStdString();
        // The line the history keeps, byte for byte, and nothing else.
        const QString kept
            = QString::fromStdString(ReadFile(HistoryFile()).value_or("")).section(QLatin1Char('\n'), -2);
        // `kept` is taken from the raw file, from the last full line to the end with its newline.
        // Comparing text and not parsed objects makes the order of fields and the blanks count as
        // well.
        EXPECT_EQ(result.out, kept);
        QJsonParseError error;
        const QJsonObject record = QJsonDocument::fromJson(result.out.toUtf8(), &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << result.out.toStdString();
        ExpectCommonFields(record);
        EXPECT_EQ(record[QStringLiteral("job")], c.arguments.front());
        EXPECT_EQ(record[QStringLiteral("result")], QLatin1String(c.result));
        // Only the presence of the fields is checked: without a splicer, or after a failed
        // read-back, some of them are null but must still be there.
        for (const char* field : {"splicer", "file", "bytes", "sha256", "blocks", "of", "retries"})
            EXPECT_TRUE(record.contains(QLatin1String(field))) << field;
    }
    // `--json` together with `-q` leaves stderr exactly as `-q` alone gives it.
    const Result quiet
        = Cli({QStringLiteral("update"), QStringLiteral("-q"), QStringLiteral("--json"), QStringLiteral("u.bin")});
    const QString checksum = Sha256sum(QStringLiteral("u.bin"));
    EXPECT_EQ(TimesMasked(quiet.err),
        checksum
            + QStringLiteral("Done: program update, 100 bytes (2 blocks, sha256 %1) to 001:002 in T s\n")
                  .arg(checksum.left(12)));

    // A frame on standard output leaves no room for the record: refused before the splicer is opened.
    const size_t kept = History().size();
    // Both spellings lead to standard output, so recognising "-" alone would not be enough.
    for (const char* output : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(output);
        // The transcript of the earlier jobs holds a `usb_open`, which would make the check below
        // fail. With the file gone, a missing transcript reads as empty and passes, as the splicer
        // was not touched.
        QFile::remove(Path(QStringLiteral("transcript.txt")));
        const Result refused = Cli({QStringLiteral("read-frame"), QStringLiteral("--json"), QLatin1String(output)});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, QString());
        EXPECT_EQ(refused.err,
            QStringLiteral("tarvel-cli: --json prints the job's record on standard output, where the frame would go: "
                           "save the frame to a file\n"));
        EXPECT_EQ(ReadFile(Path(QStringLiteral("transcript.txt"))).value_or("").find("usb_open"), std::string::npos);
    }
    // A refused command is no job, so it leaves no record.
    EXPECT_EQ(History().size(), kept);
}

// A history that cannot be written must not spoil the job: status 0, one warning, and otherwise
// the same output as a run whose history works.
TEST_F(CliTest, AHistoryThatCannotBeWrittenCostsOneWarningAndNotTheJob)
{
    const QString update = WriteFile(QStringLiteral("u.bin"), Pattern(300, 4));
    // A regular file stands where the state folder should be, so creating a folder below it fails
    // with "Not a directory". Unlike a folder without write permission, this also holds for root.
    const QString notAFolder = WriteFile(QStringLiteral("state-file"), "x");
    const QString warning = QStringLiteral("tarvel-cli: this job is not in the history: Cannot create \"") + notAFolder
        + QStringLiteral("/tarvel\": Not a directory\n");
    for (const QStringList& arguments : {QStringList{QStringLiteral("update"), update},
             QStringList{QStringLiteral("read-frame"), Path(QStringLiteral("f.bin"))}}) {
        SCOPED_TRACE(arguments.front().toStdString());
        // The same command with a working history gives the text to compare with. The warning is
        // then cut out of the other output, and apart from the times nothing else may differ.
        const Result kept = Cli(arguments);
        const Result lost = Cli(arguments, {QStringLiteral("XDG_STATE_HOME=") + notAFolder});
        EXPECT_EQ(lost.status, 0) << lost.err.toStdString();
        EXPECT_EQ(lost.err.count(QStringLiteral("not in the history")), 1);
        EXPECT_TRUE(lost.err.contains(warning)) << lost.err.toStdString();
        EXPECT_EQ(TimesMasked(QString(lost.err).remove(warning)), TimesMasked(kept.err));
    }
}

// A history that another process keeps locked holds the job's record up, never loses it: the job
// waits, says why on stderr, and keeps its lines once the lock is let go.
TEST_F(CliTest, AJobWaitsForAHistoryLockedByAnotherProcessAndSaysSo)
{
    const QString update = QStringLiteral("u.bin");
    WriteFile(update, Pattern(100, 8));
    ASSERT_EQ(Cli({QStringLiteral("update"), update}).status, 0);  // makes the folder and its lock file
    // flock(1) takes the lock and runs a shell that keeps it. The file "held" appears once the
    // lock is taken, and the shell ends when the test creates "release". The two files order the
    // processes without guessed delays.
    QProcess holder;
    holder.setWorkingDirectory(Folder());
    holder.start(QStringLiteral("flock"),
        {StateFolder(Folder()) + QStringLiteral("/tarvel/history.lock"), QStringLiteral("sh"), QStringLiteral("-c"),
            QStringLiteral("touch held; while [ ! -e release ]; do sleep 0.05; done")});
    ASSERT_TRUE(holder.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(Path(QStringLiteral("held"))); }, 30000));

    // Started directly and not through `Cli`, which returns only after the program has ended: this
    // job cannot end before the test lets go of the lock.
    QProcess job;
    job.setProcessEnvironment(CliEnvironment(Folder(), Path(QStringLiteral("transcript.txt"))));
    job.setWorkingDirectory(Folder());
    job.start(QStringLiteral(TARVEL_CLI), {QStringLiteral("update"), update});
    QString err;
    // Each read takes what has arrived since the last one, so the pieces are collected in `err`.
    // The text looked for may arrive in more than one piece.
    const bool said = QTest::qWaitFor(
        [&] {
            err += QString::fromUtf8(job.readAllStandardError());
            return err.contains(QStringLiteral("waiting for the history's lock"));
        },
        60000);
    // The lock is let go before `said` is checked, so both processes can end even if the message
    // did not come.
    WriteFile(QStringLiteral("release"), "");
    ASSERT_TRUE(holder.waitForFinished(30000));
    ASSERT_TRUE(job.waitForFinished(30000));
    err += QString::fromUtf8(job.readAllStandardError());
    EXPECT_TRUE(said) << err.toStdString();
    // The holder is flock(1) or the shell it runs, both of which hold the lock.
    EXPECT_TRUE(err.contains(QRegularExpression(QStringLiteral("history\\.lock\", which process \\d+ holds\n"))))
        << err.toStdString();
    EXPECT_EQ(job.exitCode(), 0) << err.toStdString();
    // Waiting must not turn into giving up: the warning for a lost record stays away, and below
    // the history holds the first job and this one.
    EXPECT_FALSE(err.contains(QStringLiteral("not in the history"))) << err.toStdString();
    const std::vector<QJsonObject> history = History();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history.back()[QStringLiteral("result")], QStringLiteral("done"));
}

// An update killed in the middle (SIGKILL, as a power cut ends it) never reads back as nothing: its
// begun line says what went to which splicer, and history calls it interrupted.
TEST_F(CliTest, AnUpdateKilledMidwayReadsBackAsInterrupted)
{
    // SIGKILL cannot be caught, so the program has no chance to write a closing record. All that
    // the checks find has to have been on disk before the kill.
    const QString update = QStringLiteral("u.bin");
    WriteFile(update, Pattern(200, 9));
    const QString transcript = Path(QStringLiteral("transcript.txt"));
    QProcess process;
    QProcessEnvironment env = CliEnvironment(Folder(), transcript);
    // A transfer takes one second, which leaves ample time to kill the program between the first
    // write and the end of the job.
    env.insert(QStringLiteral("TARVEL_SIM_LATENCY_US"), QStringLiteral("1000000"));
    // A serial and a port other than the defaults show that the begun line describes the splicer
    // in use.
    env.insert(QStringLiteral("TARVEL_SIM_DEVICES"), QStringLiteral("4711:2221@serial=SN-K1@port=1-3"));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(Folder());
    process.start(QStringLiteral(TARVEL_CLI), {QStringLiteral("update"), update});
    ASSERT_TRUE(process.waitForStarted());
    // Waits until a write has reached the splicer; a kill before that would not be a kill in the
    // middle of an update.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return ReadFile(transcript).value_or("").find("usb_bulk_write") != std::string::npos; }, 30000));
    ::kill(pid_t(process.processId()), SIGKILL);
    ASSERT_TRUE(process.waitForFinished(10000));

    const Result shown = Cli({QStringLiteral("history"), QStringLiteral("--json")});
    // The whole output is parsed as one document, which works only if it holds exactly one record.
    // With none or several the object would be empty and the checks below would fail.
    const QJsonObject record = QJsonDocument::fromJson(shown.out.toUtf8()).object();
    EXPECT_EQ(record[QStringLiteral("result")], QStringLiteral("interrupted")) << shown.out.toStdString();
    EXPECT_EQ(record[QStringLiteral("serial")], QStringLiteral("SN-K1"));
    EXPECT_EQ(record[QStringLiteral("file")], update);
    EXPECT_EQ(record[QStringLiteral("bytes")], 200);
    EXPECT_EQ(record[QStringLiteral("sha256")].toString().size(), 64);
    EXPECT_TRUE(Cli({QStringLiteral("history")}).out.contains(QStringLiteral("  interrupted")))
        << shown.out.toStdString();
}

// Fills the history to just under its limit and lets one more job push it over. The old file has
// to be kept as history.jsonl.1 unchanged, and `history` has to read on from the new file into the
// old one.
TEST_F(CliTest, TheHistoryIsRenamedPastTenMebibytesAndReadAcrossBoth)
{
    const QString update = QStringLiteral("u.bin");
    WriteFile(update, Pattern(100, 6));
    // A real job supplies a record of true length and form, which is then repeated to fill the
    // file.
    ASSERT_EQ(Cli({QStringLiteral("update"), update}).status, 0);
    const std::vector<std::string> first = JobLines(ReadFile(HistoryFile()).value_or(""));
    ASSERT_EQ(first.size(), 1u);
    const std::string line = first.front() + "\n";
    // Whole records up to just under the limit: one more, as long as these, does not fit.
    std::string full;
    // The limit is 10485760 bytes. With a line of 400 bytes, for instance, the loop stops after
    // 26214 lines at 10485600 bytes, where the 160 bytes left do not hold another. The copies
    // share one id, and still each counts as a job of its own in the output expected below.
    while (full.size() + line.size() <= 10 * 1024 * 1024)
        full += line;
    WriteFile(QStringLiteral("state/tarvel/history.jsonl"), full);
    ASSERT_EQ(Cli({QStringLiteral("update"), update}).status, 0);
    // The renamed file is compared byte for byte, and the new one starts with the latest job
    // alone.
    EXPECT_EQ(ReadFile(HistoryFile() + QStringLiteral(".1")), full);
    EXPECT_EQ(History().size(), 1u);

    const Result shown
        = Cli({QStringLiteral("history"), QStringLiteral("--json"), QStringLiteral("-n"), QStringLiteral("3")});
    EXPECT_EQ(shown.status, 0);
    // Three jobs are asked for and the current file has one, so two come from the renamed file;
    // they are printed first, being older.
    EXPECT_EQ(shown.out.toStdString(), line + line + JobLines(ReadFile(HistoryFile()).value_or("")).front() + "\n");
}

// Builds a history of three jobs and checks what `history` prints for it: the table, the filters
// and `--json`. After that it plants older, damaged and odd records. The steps build on each
// other, so their order matters: files planted under history.jsonl.1 stay there for the commands
// that follow.
TEST_F(CliTest, HistoryShowsTheLastJobsOldestFirst)
{
    // An empty history is no error: status 0, nothing on standard output, and a note on stderr
    // that names the file looked in.
    const Result empty = Cli({QStringLiteral("history")});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, QString());
    EXPECT_EQ(
        empty.err, QStringLiteral("tarvel-cli: no job in the history \"") + HistoryFile() + QStringLiteral("\"\n"));

    const QString update = QStringLiteral("u.bin");
    WriteFile(update, Pattern(100, 7));
    // The first has a serial and sits behind a hub; the second has neither.
    const QStringList two = {QStringLiteral("TARVEL_SIM_DEVICES=4711:2221@serial=SN-B7@port=1-1.3,4711:2221")};
    // The first splicer of the list is 001:002 and the second 001:003. Without `--device` the
    // first one is used, so jobs 0 and 1 belong to it and job 2 to the other.
    ASSERT_EQ(Cli({QStringLiteral("update"), update}, two).status, 0);
    ASSERT_EQ(Cli({QStringLiteral("read-frame"), QStringLiteral("f.bin")}, two).status, 0);
    ASSERT_EQ(
        Cli({QStringLiteral("update"), QStringLiteral("--device"), QStringLiteral("1:3"), update}, two).status, 0);
    const std::vector<QJsonObject> history = History();
    ASSERT_EQ(history.size(), 3u);
    // Local time with its offset: this test's zone is eight hours east of UTC.
    const QStringList east = {QStringLiteral("TZ=CST-8")};
    // The record keeps UTC and the table shows local time. In a POSIX zone text the sign is
    // reversed, so "CST-8" is eight hours east: 20:30:00Z is shown as 04:30:00 +0800 of the next
    // day. The offset is added here by hand so that the test does not depend on the machine's own
    // zone.
    const auto local = [&](size_t k) {
        return QDateTime::fromString(history[k][QStringLiteral("time")].toString(), Qt::ISODate)
                   .toOffsetFromUtc(8 * 3600)
                   .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
            + QStringLiteral(" +0800");
    };
    // A line of the table: each column as wide as its widest cell, two blanks between, none at the end.
    const auto line = [](const QStringList& cells, const std::vector<int>& widths) {
        // The last cell is not padded. When it is empty, as the cause of a finished job is, the
        // blanks after the cell before it are removed too.
        QString text;
        for (qsizetype i = 0; i < cells.size(); ++i)
            text += i + 1 < cells.size() ? cells[i].leftJustified(widths[size_t(i)]) + QStringLiteral("  ") : cells[i];
        while (text.endsWith(QLatin1Char(' ')))
            text.chop(1);
        return text + QLatin1Char('\n');
    };
    const QStringList heads
        = {QStringLiteral("time"), QStringLiteral("splicer"), QStringLiteral("job"), QStringLiteral("file"),
            QStringLiteral("sha256"), QStringLiteral("result"), QStringLiteral("retries"), QStringLiteral("cause")};
    // The expected cells of record `k`. Time and checksum come from the record itself, since they
    // are not known beforehand; the checksum is cut to 12 digits. All three jobs finished without
    // a retry and so have no cause.
    const auto cells = [&](size_t k, const char* splicer, const char* job, const char* file) {
        return QStringList{local(k), QLatin1String(splicer), QLatin1String(job), QLatin1String(file),
            history[k][QStringLiteral("sha256")].toString().left(12), QStringLiteral("done"), QStringLiteral("0"),
            QString()};
    };
    // Widths with all three jobs shown: "2000-01-01 00:00:00 +0800" takes 25, and "SN-B7
    // (001:002)" and "frame read-back" take 15 each. Where the heading is longer than the cells,
    // as with "retries", it sets the width.
    const std::vector<int> all = {25, 15, 15, 5, 12, 6, 7, 5};
    // Widths when only job 2 is shown. Without the serial and the read-back the columns shrink to
    // 7 and 14, since only the rows that are printed count.
    const std::vector<int> last = {25, 7, 14, 5, 12, 6, 7, 5};
    const auto row = [&](size_t k, const char* splicer, const char* job, const char* file) {
        return line(cells(k, splicer, job, file), all);
    };
    const QString header = line(heads, all);
    struct Case {
        QStringList arguments;
        QString out;
    };
    // The records as they stand in the file, one per line. `--json` has to print these very lines,
    // and `section` picks them by their number below.
    QString kept;
    for (const std::string& job : JobLines(ReadFile(HistoryFile()).value_or("")))
        kept += QString::fromStdString(job) + QLatin1Char('\n');
    const QString bySerial = header + row(0, "SN-B7 (001:002)", "program update", "u.bin")
        + row(1, "SN-B7 (001:002)", "frame read-back", "f.bin");
    // A device may be given as "001:002" or "1:3". Job 2 has no serial but does have a port, 1-2.
    // `section` drops the newline at the end of a range that stops early, which is why the last
    // row adds it again.
    const Case cases[] = {
        {{QStringLiteral("history")}, bySerial + row(2, "001:003", "program update", "u.bin")},
        {{QStringLiteral("history"), QStringLiteral("-n"), QStringLiteral("1")},
            line(heads, last) + line(cells(2, "001:003", "program update", "u.bin"), last)},
        {{QStringLiteral("history"), QStringLiteral("--device"), QStringLiteral("001:002")}, bySerial},
        {{QStringLiteral("history"), QStringLiteral("--serial"), QStringLiteral("SN-B7")}, bySerial},
        {{QStringLiteral("history"), QStringLiteral("--port"), QStringLiteral("1-2")},
            line(heads, last) + line(cells(2, "001:003", "program update", "u.bin"), last)},
        {{QStringLiteral("history"), QStringLiteral("--json"), QStringLiteral("-n"), QStringLiteral("2")},
            kept.section(QLatin1Char('\n'), 1)},
        {{QStringLiteral("history"), QStringLiteral("--json"), QStringLiteral("--device"), QStringLiteral("1:3")},
            kept.section(QLatin1Char('\n'), 2)},
        {{QStringLiteral("history"), QStringLiteral("--json"), QStringLiteral("--port"), QStringLiteral("1-1.3")},
            kept.section(QLatin1Char('\n'), 0, 1) + QLatin1Char('\n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const Result result = Cli(c.arguments, east);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, QString());
    }
    // Finding nothing is no error either. The note gives the device in its padded form, 002:002,
    // although 2:2 was asked for.
    const Result none = Cli({QStringLiteral("history"), QStringLiteral("--device"), QStringLiteral("2:2")});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, QString());
    EXPECT_TRUE(none.err.startsWith(QStringLiteral("tarvel-cli: no job with 002:002 in the history")));
    const Result noSerial = Cli({QStringLiteral("history"), QStringLiteral("--serial"), QStringLiteral("SN-X")});
    EXPECT_EQ(noSerial.status, 0);
    EXPECT_TRUE(noSerial.err.startsWith(QStringLiteral("tarvel-cli: no job with serial SN-X in the history")))
        << noSerial.err.toStdString();

    // A record from before serials and ports keeps neither: --device finds it, --port does not.
    const QString older = kept.section(QLatin1Char('\n'), 2, 2).remove(QStringLiteral(", \"port\": \"1-2\""));
    // The removal above does nothing if the file spells the field differently. This check stops
    // the test then, as the record would not be one without a port.
    ASSERT_FALSE(older.contains(QStringLiteral("\"port\"")));
    WriteFile(QStringLiteral("state/tarvel/history.jsonl.1"), (older + QLatin1Char('\n')).toStdString());
    // The planted record lies in the renamed file, so it is older and is printed first where it is
    // found. Both filters find job 2; only `--device` finds the planted record as well.
    for (const auto& [option, value, found] :
        {std::tuple{"--device", "1:3", older + QLatin1Char('\n') + kept.section(QLatin1Char('\n'), 2)},
            std::tuple{"--port", "1-2", kept.section(QLatin1Char('\n'), 2)}}) {
        SCOPED_TRACE(option);
        const Result result
            = Cli({QStringLiteral("history"), QStringLiteral("--json"), QLatin1String(option), QLatin1String(value)});
        EXPECT_EQ(result.out, found);
    }

    // A line that is no record is left out, and said so where the jobs asked for are read: not
    // for -n 1, which reads from the end only as far as its job.
    WriteFile(QStringLiteral("state/tarvel/history.jsonl.1"), "not json\n\n{\"cut\": \"sho\n");
    // One job is found at the end of the current file, so the damaged older file is not reached
    // and stderr stays empty.
    const Result damaged = Cli({QStringLiteral("history"), QStringLiteral("-n"), QStringLiteral("1")}, east);
    EXPECT_EQ(damaged.status, 0);
    EXPECT_TRUE(damaged.out.endsWith(line(cells(2, "001:003", "program update", "u.bin"), last)));
    EXPECT_EQ(damaged.err, QString());
    const Result whole = Cli({QStringLiteral("history")}, east);
    EXPECT_TRUE(whole.out.endsWith(line(cells(2, "001:003", "program update", "u.bin"), all)));
    EXPECT_EQ(whole.err,
        QStringLiteral("tarvel-cli: lines of the history that are not records were left out: history.jsonl.1:1, "
                       "history.jsonl.1:3\n"));

    // A name's control characters are escaped: they can neither break the table nor drive the terminal.
    const QString odd = QStringLiteral("new\nline\tand\x1b[2J.bin");
    // Linux allows all of these characters in a file name, so such a name can reach the history
    // through an ordinary job.
    WriteFile(odd, Pattern(100, 7));
    ASSERT_EQ(Cli({QStringLiteral("update"), odd}).status, 0);
    const Result escaped = Cli({QStringLiteral("history"), QStringLiteral("-n"), QStringLiteral("1")});
    // Two newlines are the heading and one row. A newline from the name that got through would
    // make it three.
    EXPECT_EQ(escaped.out.count(QLatin1Char('\n')), 2) << escaped.out.toStdString();
    EXPECT_TRUE(escaped.out.contains(QStringLiteral("  new\\nline\\tand\\x1B[2J.bin  "))) << escaped.out.toStdString();

    // In UTC on request; a cause is cut to the terminal's width, the other columns kept whole.
    ASSERT_EQ(Cli({QStringLiteral("update"), update}, {QStringLiteral("TARVEL_SIM_FAIL=write:1:50:ENODEV")}).status, 1);
    // The zone is still set eight hours east, so a table that ignored `--utc` would show another
    // time.
    const Result utc
        = Cli({QStringLiteral("history"), QStringLiteral("--utc"), QStringLiteral("-n"), QStringLiteral("1")},
            {QStringLiteral("TZ=CST-8"), QStringLiteral("COLUMNS=120")});
    const QStringList lines = utc.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // A heading and one row; the lines below read the row by its index.
    ASSERT_EQ(lines.size(), 2) << utc.out.toStdString();
    // The record's time ends in Z and has a T in the middle. With the T replaced and the Z cut off
    // it is what the table shows before " UTC".
    EXPECT_TRUE(lines[1].startsWith(
        History().back()[QStringLiteral("time")].toString().replace(QLatin1Char('T'), QLatin1Char(' ')).chopped(1)
        + QStringLiteral(" UTC  ")))
        << lines[1].toStdString();
    // The row fills the 120 columns exactly, with the three dots counted in.
    EXPECT_EQ(lines[1].size(), 120) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("..."))) << lines[1].toStdString();
    // The columns before the cause keep their full width: "0" is padded to the 7 of its heading
    // and followed by the two blanks between columns. Only the cause is shortened.
    EXPECT_TRUE(lines[1].contains(QStringLiteral("  failed  0        error writing: the splicer is")))
        << lines[1].toStdString();
}

}  // namespace
