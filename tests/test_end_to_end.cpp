// SPDX-License-Identifier: Apache-2.0
// End to end: the shipped binaries, linked to the real libusb 0.1, against the emulated splicer
// (tarvel-splicer-emu), and the desktop program driven from the keyboard under Xvfb.
// Run as `test_end_to_end --libusb-probe STEP...` the binary is itself a small libusb program
// whose transfers use a short time-out, so that the time-out path can be seen in seconds.

#include "support/EmulatorStatus.h"
#include "support/QtFolder.h"
#include "support/TestHome.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>
#include <usb.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace Qt::Literals::StringLiterals;

constexpr int kProcessTimeoutMs = 120000;
constexpr int kWindowTimeoutMs = 60000;
constexpr size_t kFrameBytes = 640 * 480;
// What the programs add when the device refuses them for want of access rights.
const QString kPermissionLine = u"permission denied: install 60-tarvel.rules or join the plugdev group, see README"_s;

using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(size_t length, unsigned seed)
{
    std::minstd_rand generator(seed);
    Bytes bytes(length);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(generator() >> 7);
    return bytes;
}

// What the splicer must receive for `file` in `mode`, one entry per transfer: the header (the
// mode's fill byte 60 times, then the block count little-endian), the file in 64-byte pieces
// (the last one as long as what is left), and 64 bytes of 0xFF.
std::vector<Bytes> ExpectedTransfers(int mode, const Bytes& file)
{
    static const uint8_t fills[] = {0x55, 0xAA, 0x33, 0x22};
    const uint32_t blocks = static_cast<uint32_t>((file.size() + 63) / 64);
    Bytes header(60, fills[mode]);
    for (int shift = 0; shift < 32; shift += 8)
        header.push_back(static_cast<uint8_t>(blocks >> shift));
    std::vector<Bytes> transfers = {header};
    for (size_t offset = 0; offset < file.size(); offset += 64)
        transfers.emplace_back(file.begin() + offset, file.begin() + std::min(file.size(), offset + 64));
    transfers.emplace_back(64, 0xFF);
    return transfers;
}

::testing::AssertionResult SameTransfers(const std::vector<Bytes>& actual, const std::vector<Bytes>& expected)
{
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
        if (actual[i] != expected[i])
            return ::testing::AssertionFailure() << "transfer " << i << " differs (" << actual[i].size() << " bytes, "
                                                 << expected[i].size() << " expected)";
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << actual.size() << " transfers, " << expected.size() << " expected";
    return ::testing::AssertionSuccess();
}

struct Finished {
    int status = -1;
    QString err;
    QString out;
};

// Polls `done` until it holds or `timeoutMs` pass; gives up at once when `over` says that nothing
// can change any more.
bool WaitFor(
    const std::function<bool()>& done, int timeoutMs = kWindowTimeoutMs, const std::function<bool()>& over = nullptr)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (over && over())
            return done();
        if (timer.hasExpired(timeoutMs))
            return false;
        QThread::msleep(50);
    }
    return true;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string unavailable = EmulatorUnavailable(); !unavailable.empty())
            SKIP_TIER(unavailable);
        ASSERT_TRUE(!m_dir.path().empty());
    }

    QString Path(const QString& name) const { return FolderPath(m_dir, name); }

    QString Write(const QString& name, const Bytes& bytes) const
    {
        QFile file(Path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        return file.fileName();
    }

    static Bytes Read(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = file.readAll();
        return Bytes(bytes.begin(), bytes.end());
    }

    QStringList EmulatorArguments(const QStringList& options, const QStringList& command) const
    {
        return QStringList{u"--record"_s, Path(u"record.txt"_s), u"--log"_s, Path(u"requests.txt"_s)} + options
            + QStringList{u"--"_s} + command;
    }

    // `command` under the emulator with `options`, the record and request log in the test's folder.
    Finished Emulated(const QStringList& options, const QStringList& command) const
    {
        QProcess process;
        process.setWorkingDirectory(FolderPath(m_dir));
        process.start(QStringLiteral(TARVEL_SPLICER_EMU), EmulatorArguments(options, command));
        if (!process.waitForFinished(kProcessTimeoutMs)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "no end within " << kProcessTimeoutMs << " ms: " << command.join(' ').toStdString();
        }
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardError()), QString::fromUtf8(process.readAllStandardOutput())};
    }

    Finished Cli(const QStringList& options, const QStringList& arguments) const
    {
        return Emulated(options, QStringList{QStringLiteral(TARVEL_CLI)} + arguments);
    }

    // The transfers each device accepted on 0x02, by "BBB/DDD".
    std::map<QString, std::vector<Bytes>> Received() const
    {
        std::map<QString, std::vector<Bytes>> received;
        QFile file(Path(u"record.txt"_s));
        if (!file.open(QIODevice::ReadOnly))
            return received;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine();
            if (!line.endsWith('\n'))
                break;  // still being written
            const QList<QByteArray> fields = line.trimmed().split(' ');
            if (fields.size() != 3) {
                ADD_FAILURE() << "record line with " << fields.size() << " fields";
                continue;
            }
            const QByteArray bytes = QByteArray::fromHex(fields[2]);
            EXPECT_EQ(bytes.size(), fields[1].toInt());
            received[QString::fromLatin1(fields[0])].emplace_back(bytes.begin(), bytes.end());
        }
        return received;
    }

    std::vector<Bytes> ReceivedBy(const QString& device) const
    {
        const auto received = Received();
        const auto found = received.find(device);
        return found == received.end() ? std::vector<Bytes>{} : found->second;
    }

    QStringList Requests() const
    {
        QFile file(Path(u"requests.txt"_s));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray text = file.readAll();
        // Up to the last whole line: the emulator may be writing the next one.
        return QString::fromUtf8(text.left(text.lastIndexOf('\n') + 1)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QString LastRequest() const
    {
        const QStringList requests = Requests();
        return requests.isEmpty() ? QString() : requests.back();
    }

    TempFolder m_dir;
};

// --- tarvel-cli ---------------------------------------------------------------------------

class UpdateInMode : public EndToEnd, public ::testing::WithParamInterface<int> { };

TEST_P(UpdateInMode, TheSplicerReceivesHeaderFileAndEndBlock)
{
    const int mode = GetParam();
    for (const size_t size : {size_t(1), size_t(64), size_t(65), size_t(200 * 1024 + 3)}) {
        SCOPED_TRACE(size);
        QFile::remove(Path(u"record.txt"_s));
        const Bytes file = RandomBytes(size, unsigned(size) + unsigned(mode));
        const QString path = Write(u"update.bin"_s, file);
        const Finished run = Cli({}, {u"update"_s, u"--mode"_s, QString::number(mode), path});
        EXPECT_EQ(run.status, 0) << run.err.toStdString();
        // The texts, then the outcome line.
        EXPECT_TRUE(QRegularExpression(u"Close Device Success! \n(Done: [^\n]* to 001:002 in [^\n]*)\n$"_s)
                        .match(run.err)
                        .hasMatch())
            << run.err.toStdString();
        EXPECT_TRUE(SameTransfers(ReceivedBy(u"001/002"_s), ExpectedTransfers(mode, file)));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, UpdateInMode, ::testing::Values(0, 1, 2, 3));

TEST_F(EndToEnd, ReadFrameSavesTheDeliveredFrame)
{
    const Bytes frame = RandomBytes(kFrameBytes, 77);
    const QString delivered = Write(u"delivered.bin"_s, frame);
    const Finished run = Cli({u"--frame"_s, delivered}, {u"read-frame"_s, Path(u"saved.bin"_s)});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(Read(Path(u"saved.bin"_s)) == frame);
    EXPECT_EQ(Requests().filter(u"SUBMITURB 0x82 64 -> 0"_s).size(), 4800);
    EXPECT_TRUE(Received().empty());
}

TEST_F(EndToEnd, UnplugInTheMiddleOfAnUpdateClosesTheDevice)
{
    const Bytes file = RandomBytes(64 * 100, 5);
    const QString path = Write(u"update.bin"_s, file);
    // Gone for good after 40 transfers: every attempt the program makes at transfer 40 finds no device.
    const Finished run = Cli({u"--fail-write"_s, u"40:1000:ENODEV"_s}, {u"update"_s, path});
    EXPECT_EQ(run.status, 1);
    // The message names the failed step, then the cause.
    EXPECT_TRUE(run.err.contains(u"tarvel-cli: error writing\nthe splicer is gone: it was unplugged or switched off"_s))
        << run.err.toStdString();
    EXPECT_FALSE(run.err.contains(kPermissionLine)) << run.err.toStdString();

    const std::vector<Bytes> expected = ExpectedTransfers(1, file);
    EXPECT_TRUE(SameTransfers(ReceivedBy(u"001/002"_s), {expected.begin(), expected.begin() + 40}));
    EXPECT_EQ(Requests().filter(u"SUBMITURB 0x02 64 -> -1 ENODEV"_s).size(), 50);
    // After the 50th attempt the program releases the interface, then nothing more: closed.
    EXPECT_EQ(LastRequest(), u"001/002 RELEASEINTERFACE 0 -> 0"_s);
}

TEST_F(EndToEnd, NoPermissionOnTheDeviceNode)
{
    const QString path = Write(u"update.bin"_s, RandomBytes(1000, 6));
    const Finished update = Cli({u"--no-access"_s}, {u"update"_s, path});
    EXPECT_EQ(update.status, 1);
    // The refused claim ends the update: not one transfer is tried.
    EXPECT_TRUE(update.err.contains(u"tarvel-cli: ERROR opening device!\n"_s + kPermissionLine))
        << update.err.toStdString();
    for (const QString& refused : {u"SETCONFIGURATION 1 -> -1 EACCES"_s, u"CLAIMINTERFACE 0 -> -1 EACCES"_s})
        EXPECT_EQ(Requests().filter(refused).size(), 1) << refused.toStdString();
    EXPECT_TRUE(Requests().filter(u"SUBMITURB"_s).isEmpty());
    EXPECT_TRUE(Received().empty());

    // A read-only usbfs node may refuse with EPERM instead; the same line names the cause.
    const Finished eperm = Cli({u"--fail-write"_s, u"0:50:EPERM"_s}, {u"update"_s, path});
    EXPECT_EQ(eperm.status, 1);
    EXPECT_TRUE(eperm.err.contains(u"tarvel-cli: error writing\n"_s + kPermissionLine)) << eperm.err.toStdString();

    const Finished frame = Cli({u"--no-access"_s}, {u"read-frame"_s, Path(u"f.bin"_s)});
    EXPECT_EQ(frame.status, 1);
    EXPECT_TRUE(frame.err.contains(u"error usb_set_configuration !\n"_s + kPermissionLine)) << frame.err.toStdString();
    EXPECT_FALSE(QFile::exists(Path(u"f.bin"_s)));
}

TEST_F(EndToEnd, SigtermDuringAHangingTransferStopsWhenTheAttemptTimesOutWithoutARetry)
{
    // The second data block never completes: libusb waits its 50 s time-out. The one test that
    // waits out a real hang.
    const QString update = Write(u"update.bin"_s, Bytes(640, 0x5A));
    QProcess process;
    process.setWorkingDirectory(FolderPath(m_dir));
    process.start(QStringLiteral(TARVEL_SPLICER_EMU),
        EmulatorArguments({u"--hang-write"_s, u"2"_s},
            {u"sh"_s, u"-c"_s, u"echo $$ > cli.pid; exec \"$0\" update \"$1\""_s, QStringLiteral(TARVEL_CLI), update}));
    ASSERT_TRUE(process.waitForStarted());
    ASSERT_TRUE(WaitFor([&] { return Requests().filter(u"SUBMITURB"_s).size() == 3; }, 20000));
    const Bytes pidFile = Read(Path(u"cli.pid"_s));
    bool numberRead = false;
    const int pid = QByteArray(reinterpret_cast<const char*>(pidFile.data()), qsizetype(pidFile.size()))
                        .trimmed()
                        .toInt(&numberRead);
    ASSERT_TRUE(numberRead);
    ::kill(pid, SIGTERM);
    // Said at once, long before the attempt ends.
    QString err;
    ASSERT_TRUE(WaitFor(
        [&] {
            process.waitForReadyRead(100);
            err += QString::fromUtf8(process.readAllStandardError());
            return err.contains(u"stopping when the current transfer attempt ends, which can take up to 50 s"_s);
        },
        10000))
        << err.toStdString();
    ASSERT_TRUE(process.waitForFinished(kProcessTimeoutMs));
    err += QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitCode(), 143) << err.toStdString();
    EXPECT_TRUE(err.contains(u"stopped by SIGTERM: 1 of 10 blocks were sent"_s)) << err.toStdString();
    // The hanging block was attempted once: no retry followed the stop.
    EXPECT_EQ(Requests().filter(u"SUBMITURB"_s).size(), 3);
    EXPECT_EQ(ReceivedBy(u"001/002"_s).size(), 2u);
    EXPECT_EQ(Requests().filter(u"RELEASEINTERFACE"_s).size(), 1);
}

TEST_F(EndToEnd, FailuresAndRetriesThroughLibusb)
{
    const Bytes file = RandomBytes(64 * 20 + 9, 8);
    const QString update = Write(u"update.bin"_s, file);
    const QString frame = Path(u"frame.bin"_s);
    struct Case {
        const char* name;
        QStringList options;
        QStringList arguments;
        int status;
        QString message;
        size_t writesAccepted;  // transfers of the expected mode-1 stream the splicer took
        const char* failedSubmit;
        int failedSubmits;
    };
    const size_t all = ExpectedTransfers(1, file).size();
    const Case cases[] = {
        {"49 stalls, then the 50th attempt goes through", {u"--fail-write"_s, u"7:49:EPIPE"_s}, {u"update"_s, update},
            0, u"Close Device Success! "_s, all, "SUBMITURB 0x02 64 -> -1 EPIPE", 49},
        {"the final short transfer fails 50 times", {u"--fail-write"_s, u"21:50:EIO"_s}, {u"update"_s, update}, 1,
            u"error writing"_s, 21, "SUBMITURB 0x02 9 -> -1 EIO", 50},
        {"the header fails 50 times", {u"--fail-write"_s, u"0:50:EPROTO"_s}, {u"update"_s, update}, 1,
            u"error writing"_s, 0, "SUBMITURB 0x02 64 -> -1 EPROTO", 50},
        {"a frame block fails 50 times", {u"--fail-read"_s, u"1000:50:EIO"_s}, {u"read-frame"_s, frame}, 1,
            u"error reading! (nothing was saved)"_s, 0, "SUBMITURB 0x82 64 -> -1 EIO", 50},
        {"no device", {u"--no-device"_s}, {u"update"_s, update}, 1, u"ERROR opening device!"_s, 0, "SUBMITURB", 0},
        {"the configuration fails", {u"--fail-config"_s}, {u"read-frame"_s, frame}, 1,
            u"error usb_set_configuration !"_s, 0, "SUBMITURB", 0},
        // A claim refused for want of rights or by another program's hold ends the job before a transfer.
        {"another program holds the interface", {u"--claim-held"_s, u"001/002"_s}, {u"update"_s, update}, 1,
            u"tarvel-cli: ERROR opening device!\nbusy: another program holds its interface"_s, 0, "SUBMITURB", 0},
        {"the claim is refused for want of rights", {u"--device-fail"_s, u"001/002:claim=EACCES"_s},
            {u"update"_s, update}, 1, u"tarvel-cli: ERROR opening device!\n"_s + kPermissionLine, 0, "SUBMITURB", 0},
        {"the claim is refused with EPERM before a read-back", {u"--device-fail"_s, u"001/002:claim=EPERM"_s},
            {u"read-frame"_s, frame}, 1, u"tarvel-cli: ERROR opening device!\n"_s + kPermissionLine, 0, "SUBMITURB", 0},
        {"unplugged after 7 transfers", {u"--vanish-after-transfers"_s, u"7"_s}, {u"update"_s, update}, 1,
            u"tarvel-cli: error writing\nthe splicer is gone: it was unplugged or switched off"_s, 7,
            "SUBMITURB 0x02 64 -> -1 ENODEV", 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(Path(u"record.txt"_s));
        QFile::remove(Path(u"requests.txt"_s));
        const Finished run = Cli(c.options, c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(run.err.contains(c.message)) << run.err.toStdString();
        const std::vector<Bytes> expected = ExpectedTransfers(1, file);
        EXPECT_TRUE(
            SameTransfers(ReceivedBy(u"001/002"_s), {expected.begin(), expected.begin() + long(c.writesAccepted)}));
        EXPECT_EQ(Requests().filter(QLatin1String(c.failedSubmit)).size(), c.failedSubmits);
        EXPECT_FALSE(QFile::exists(frame));
    }
}

TEST_F(EndToEnd, AnUnpluggedSplicerIsNoLongerListed)
{
    const QString update = Write(u"update.bin"_s, RandomBytes(64 * 20, 12));
    const Finished run = Emulated({u"--vanish-after-transfers"_s, u"7"_s},
        {u"sh"_s, u"-c"_s,
            u"\"$0\" list; \"$0\" update \"$1\" 2>/dev/null; echo update $?; \"$0\" list; echo list $?"_s,
            QStringLiteral(TARVEL_CLI), update});
    EXPECT_EQ(run.out, u"001:002  -  port 1-1  ok  (default)\nupdate 1\nlist 1\n"_s);
    EXPECT_TRUE(run.err.contains(u"no splicer found"_s)) << run.err.toStdString();
    EXPECT_EQ(Requests().filter(u"001/002 unplugged"_s).size(), 1);
    // The release after the failed update finds no device either.
    EXPECT_EQ(Requests().filter(u"RELEASEINTERFACE 0 -> -1 ENODEV"_s).size(), 1);
}

TEST_F(EndToEnd, OfTwoUpdatesOfOneSplicerTheSecondFindsItBusyAndSendsNothing)
{
    // The first update hangs in its fourth transfer, holding the interface, while the second runs.
    const Bytes file = RandomBytes(64 * 10, 13);
    const QString update = Write(u"update.bin"_s, file);
    const Finished run = Emulated({u"--hang-write"_s, u"3"_s},
        {u"sh"_s, u"-c"_s,
            u"\"$0\" update \"$1\" 2>first.txt & first=$!; "
            "until grep -qs 'never completes' requests.txt || ! kill -0 $first; do sleep 0.05; done; "
            "\"$0\" update \"$1\"; echo second $?; kill -KILL $first; wait $first; echo first $?"_s,
            QStringLiteral(TARVEL_CLI), update});
    EXPECT_EQ(run.out, u"second 1\nfirst 137\n"_s);
    EXPECT_TRUE(run.err.contains(u"tarvel-cli: ERROR opening device!\nbusy: another program holds its interface"_s))
        << run.err.toStdString();
    EXPECT_FALSE(run.err.contains(u"Data transmission completion"_s)) << run.err.toStdString();
    EXPECT_EQ(Requests().filter(u"CLAIMINTERFACE 0 -> -1 EBUSY"_s).size(), 1);
    EXPECT_TRUE(Requests().filter(u"SUBMITURB 0x02 64 -> -1 EBUSY"_s).isEmpty()) << "the second sends nothing";
    // Only the first update's blocks reached the splicer, none of the second's in between.
    const std::vector<Bytes> expected = ExpectedTransfers(1, file);
    EXPECT_TRUE(SameTransfers(ReceivedBy(u"001/002"_s), {expected.begin(), expected.begin() + 3}));
}

TEST_F(EndToEnd, OfTwoSplicersOnlyTheFirstListedIsUsed)
{
    const Bytes file = RandomBytes(300, 9);
    const Finished run = Cli({u"--two-splicers"_s}, {u"update"_s, Write(u"u.bin"_s, file)});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    // libusb lists a bus's devices in its own order; whichever comes first takes the whole stream.
    const auto received = Received();
    ASSERT_EQ(received.size(), 1u);
    const QString used = received.begin()->first;
    EXPECT_TRUE(used == u"001/002"_s || used == u"001/003"_s) << used.toStdString();
    EXPECT_TRUE(SameTransfers(received.begin()->second, ExpectedTransfers(1, file)));
    const QString other = used == u"001/002"_s ? u"001/003"_s : u"001/002"_s;
    const QStringList otherRequests = Requests().filter(other + QLatin1Char(' '));
    EXPECT_FALSE(otherRequests.isEmpty());  // listed: libusb reads every node's descriptors
    for (const char* untouched : {"SETCONFIGURATION", "CLAIMINTERFACE", "SUBMITURB", "RELEASEINTERFACE"})
        EXPECT_TRUE(otherRequests.filter(QLatin1String(untouched)).isEmpty()) << untouched;
    // list marks the one that took the update.
    const QString address = QString(used).replace(QLatin1Char('/'), QLatin1Char(':'));
    EXPECT_EQ(Cli({u"--two-splicers"_s}, {u"list"_s}).out.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
        (QStringList{address == u"001:002"_s ? u"001:002  -  port 1-1  ok  (default)"_s : u"001:002  -  port 1-1  ok"_s,
            address == u"001:003"_s ? u"001:003  -  port 1-2  ok  (default)"_s : u"001:003  -  port 1-2  ok"_s}));
}

// --- a bench of emulated splicers ----------------------------------------------------------

// The lines of `text`, sorted: libusb 0.1 lists a bus's devices in its own order.
QStringList SortedLines(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.sort();
    return lines;
}

TEST_F(EndToEnd, ListTellsEachSplicerThroughLibusb)
{
    struct Case {
        const char* name;
        QStringList options;
        QStringList lines;
        int status;
    };
    const Case cases[] = {
        {"three splicers, one without the right, one held by another program",
            {u"--splicers"_s, u"3"_s, u"--device-fail"_s, u"001/003:claim=EACCES"_s, u"--claim-held"_s, u"001/004"_s},
            {u"001:002  -  port 1-1  ok"_s,
                u"001:003  -  port 1-2  no permission: install 60-tarvel.rules or join the plugdev group, see README"_s,
                u"001:004  -  port 1-3  busy: another program holds its interface"_s},
            0},
        {"none can be used", {u"--splicers"_s, u"2"_s, u"--no-access"_s},
            {u"001:002  -  port 1-1  no permission: install 60-tarvel.rules or join the plugdev group, see README"_s,
                u"001:003  -  port 1-2  no permission: install 60-tarvel.rules or join the plugdev group, see README"_s},
            1},
        {"none there", {u"--no-device"_s}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(Path(u"requests.txt"_s));
        const Finished run = Cli(c.options, {u"list"_s});
        EXPECT_EQ(run.status, c.status) << run.err.toStdString();
        // Sorted by address, whatever order libusb lists them in; one marked as a plain update's.
        QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        EXPECT_EQ(lines.filter(u"  (default)"_s).size(), c.lines.isEmpty() ? 0 : 1);
        lines.replaceInStrings(u"  (default)"_s, QString());
        EXPECT_EQ(lines, c.lines);
        // Listing sends nothing and configures nothing.
        for (const char* untouched : {"SETCONFIGURATION", "SUBMITURB"})
            EXPECT_TRUE(Requests().filter(QLatin1String(untouched)).isEmpty()) << untouched;
        const Finished json = Cli(c.options, {u"list"_s, u"--json"_s});
        EXPECT_EQ(json.status, c.status);
        EXPECT_TRUE(json.out.startsWith(u"["_s) && json.out.endsWith(u"]\n"_s)) << json.out.toStdString();
        EXPECT_EQ(json.out.count(u"\"address\""_s), c.lines.size());
        EXPECT_EQ(json.out.count(u"\"default\": true"_s), c.lines.isEmpty() ? 0 : 1);
    }
}

TEST_F(EndToEnd, UpdateAllReachesEverySplicerThroughLibusb)
{
    const Bytes file = RandomBytes(25 * 1024 + 5, 21);
    const QString path = Write(u"all.bin"_s, file);
    const std::vector<Bytes> expected = ExpectedTransfers(2, file);
    const QString gone = u"error writing: the splicer is gone: it was unplugged or switched off"_s;
    struct Case {
        const char* name;
        QStringList options;
        int status;
        QStringList lines;
        std::map<QString, size_t> received;  // transfers of the stream each device took
    };
    const Case cases[] = {
        {"three splicers", {u"--splicers"_s, u"3"_s}, 0, {u"001:002  done"_s, u"001:003  done"_s, u"001:004  done"_s},
            {{u"001/002"_s, expected.size()}, {u"001/003"_s, expected.size()}, {u"001/004"_s, expected.size()}}},
        {"one unplugged", {u"--splicers"_s, u"3"_s, u"--device-fail"_s, u"001/003:write=0:50:ENODEV"_s}, 1,
            {u"001:002  done"_s, u"001:003  failed: "_s + gone, u"001:004  done"_s},
            {{u"001/002"_s, expected.size()}, {u"001/003"_s, 0}, {u"001/004"_s, expected.size()}}},
        {"one held by another program", {u"--splicers"_s, u"2"_s, u"--claim-held"_s, u"001/002"_s}, 1,
            {u"001:002  failed: busy: another program holds its interface"_s, u"001:003  done"_s},
            {{u"001/003"_s, expected.size()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(Path(u"record.txt"_s));
        const Finished run = Cli(c.options, {u"update"_s, u"--all"_s, u"--mode"_s, u"firmware"_s, path});
        EXPECT_EQ(run.status, c.status) << run.err.toStdString();
        EXPECT_EQ(SortedLines(run.out), c.lines);
        size_t receiving = 0;
        for (const auto& [device, count] : c.received)
            receiving += count > 0;
        EXPECT_EQ(Received().size(), receiving);
        for (const auto& [device, count] : c.received) {
            SCOPED_TRACE(device.toStdString());
            EXPECT_TRUE(SameTransfers(ReceivedBy(device), {expected.begin(), expected.begin() + long(count)}));
        }
    }
}

// --- libusb's own view, through the probe ---------------------------------------------------

TEST_F(EndToEnd, LibusbSeesTimeOutsAndErrnosOfSingleAttempts)
{
    struct Case {
        const char* name;
        QStringList options;
        QStringList steps;
        QStringList results;  // what each step's usb_bulk_* returned
        int received;  // write transfers the splicer accepted
    };
    const Case cases[] = {
        {"a write that never completes times out; the next attempt goes through", {u"--hang-write"_s, u"1"_s},
            {u"write"_s, u"write"_s, u"write"_s}, {u"write 64"_s, u"write -110"_s, u"write 64"_s}, 2},
        {"two reads that never complete", {u"--hang-read"_s, u"0:2"_s}, {u"read"_s, u"read"_s, u"read"_s},
            {u"read -110"_s, u"read -110"_s, u"read 64"_s}, 0},
        {"errnos arrive as negative results",
            {u"--fail-write"_s, u"0:1:EPIPE"_s, u"--fail-write"_s, u"1:1:ENODEV"_s, u"--fail-read"_s, u"0:1:EACCES"_s},
            {u"write"_s, u"write"_s, u"write"_s, u"read"_s, u"read"_s},
            {u"write -32"_s, u"write 64"_s, u"write -19"_s, u"read -13"_s, u"read 64"_s}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(Path(u"record.txt"_s));
        QFile::remove(Path(u"requests.txt"_s));
        const Finished run
            = Emulated(c.options, QStringList{QCoreApplication::applicationFilePath(), u"--libusb-probe"_s} + c.steps);
        EXPECT_EQ(run.status, 0) << run.err.toStdString();
        EXPECT_EQ(run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
            QStringList{u"configuration 0"_s} + QStringList{u"claim 0"_s} + c.results)
            << run.out.toStdString();
        EXPECT_EQ(ReceivedBy(u"001/002"_s).size(), size_t(c.received));
        // Each time-out ends with the URB discarded and reaped, as the kernel would have it.
        const int timeOuts = int(c.results.filter(u"-110"_s).size());
        EXPECT_EQ(Requests().filter(u"DISCARDURB -> 0"_s).size(), timeOuts);
        EXPECT_EQ(Requests().filter(u"REAPURB -> 0"_s).size(), timeOuts);
    }
}

// --- the desktop program --------------------------------------------------------------------

// An X server and a session bus of the test's own; the program under the emulator on them.
class Desktop : public EndToEnd {
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char* tool : {"Xvfb", "xdotool", "dbus-daemon", "gdbus"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                SKIP_TIER(std::string(tool)
                    + " is not installed; the desktop tests need it (apt-get install xvfb xdotool dbus "
                      "libglib2.0-bin)");
        // -noreset: without it the server starts afresh each time its last client leaves (a poll
        // of xdotool, say), and refuses a program that connects in that moment.
        m_display = QLatin1Char(':')
            + FirstLine(m_xvfb, u"Xvfb"_s,
                {u"-displayfd"_s, u"1"_s, u"-screen"_s, u"0"_s, u"1024x768x24"_s, u"-nolisten"_s, u"tcp"_s,
                    u"-noreset"_s});
        ASSERT_NE(m_display, u":"_s) << "Xvfb did not start";
        m_bus = FirstLine(m_busDaemon, u"dbus-daemon"_s, {u"--session"_s, u"--nofork"_s, u"--print-address=1"_s});
        ASSERT_FALSE(m_bus.isEmpty()) << "dbus-daemon did not start";
        ASSERT_TRUE(QDir(FolderPath(m_dir)).mkdir(u"runtime"_s));
        QFile::setPermissions(Path(u"runtime"_s), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void TearDown() override
    {
        if (m_program.state() != QProcess::NotRunning) {
            m_program.terminate();  // the emulator hands it on to the program
            if (!m_program.waitForFinished(10000))
                m_program.kill();
            m_program.waitForFinished();
        }
        // What the emulator and the program said is the first clue to a failure that only a busy
        // machine shows.
        if (HasFailure())
            std::fprintf(stderr, "emulator and program, stdout:\n%s\nstderr:\n%s\n",
                m_program.readAllStandardOutput().constData(), m_program.readAllStandardError().constData());
        for (QProcess* process : {&m_busDaemon, &m_xvfb}) {
            process->terminate();
            process->waitForFinished(10000);
        }
    }

    static QString FirstLine(QProcess& process, const QString& program, const QStringList& arguments)
    {
        process.start(program, arguments);
        if (!process.waitForStarted())
            return {};
        QElapsedTimer timer;
        timer.start();
        while (!process.canReadLine() && process.state() == QProcess::Running && !timer.hasExpired(20000))
            process.waitForReadyRead(500);
        return QString::fromUtf8(process.readLine()).trimmed();
    }

    QProcessEnvironment Environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"DISPLAY"_s, m_display);
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, m_bus);
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        env.insert(u"XDG_RUNTIME_DIR"_s, Path(u"runtime"_s));
        return env;
    }

    // `launcher`: the command that starts Tarvel, if any (env with its options, say).
    void StartTarvel(const QStringList& options, const QStringList& arguments = {}, const QStringList& launcher = {})
    {
        m_program.setProcessEnvironment(Environment());
        m_program.setWorkingDirectory(FolderPath(m_dir));
        m_program.start(QStringLiteral(TARVEL_SPLICER_EMU),
            EmulatorArguments(options, launcher + QStringList{QStringLiteral(TARVEL_APP)} + arguments));
        ASSERT_TRUE(m_program.waitForStarted());
    }

    Finished Tool(const QString& program, const QStringList& arguments) const
    {
        QProcess process;
        process.setProcessEnvironment(Environment());
        process.start(program, arguments);
        if (!process.waitForFinished(30000))
            process.kill();
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardError()), QString::fromUtf8(process.readAllStandardOutput())};
    }

    Finished Xdotool(const QStringList& arguments) const { return Tool(u"xdotool"_s, arguments); }

    // Every wait of a desktop test is for something the program does: once it has ended, the wait
    // fails at once, and TearDown shows what the program said.
    bool WaitFor(const std::function<bool()>& done, int timeoutMs = kWindowTimeoutMs) const
    {
        bool ended = false;
        const bool held = ::WaitFor(done, timeoutMs, [&] {
            ended = m_program.state() == QProcess::NotRunning || m_program.waitForFinished(0);
            return ended;
        });
        if (!held && ended)
            ADD_FAILURE() << "the program ended (status " << m_program.exitCode() << ") while the test waited for it";
        return held;
    }

    // The splicer line, read over D-Bus as a script reads it, once it matches `expected`; `line` is
    // the last seen. A window bound to a splicer answers at a name of its own.
    bool SplicerLineBecomes(
        const QRegularExpression& expected, QString& line, const QString& name = u"org.tarvel.Tarvel"_s) const
    {
        return WaitFor([&] {
            const Finished get = Tool(u"gdbus"_s,
                {u"call"_s, u"--session"_s, u"--dest"_s, name, u"--object-path"_s, u"/dialog"_s, u"--method"_s,
                    u"org.freedesktop.DBus.Properties.Get"_s, u"org.tarvel.Dialog"_s, u"SplicerLine"_s});
            line = get.out.trimmed();
            return expected.match(line).hasMatch();
        });
    }

    // The visible window whose title matches `pattern`, once there is one; empty after the time-out.
    QString WaitForWindow(const QString& pattern) const
    {
        QString window;
        WaitFor([&] {
            const Finished search = Xdotool({u"search"_s, u"--onlyvisible"_s, u"--name"_s, pattern});
            window = search.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
            return !window.isEmpty();
        });
        return window;
    }

    bool Visible(const QString& pattern) const
    {
        return Xdotool({u"search"_s, u"--onlyvisible"_s, u"--name"_s, pattern}).status == 0;
    }

    // Keys as a person presses them: the window gets the keyboard focus, then the keys go to the server.
    void Keys(const QString& window, const QStringList& keys) const
    {
        EXPECT_EQ(Xdotool({u"windowfocus"_s, u"--sync"_s, window}).status, 0);
        EXPECT_EQ(Xdotool(QStringList{u"key"_s} + keys).status, 0);
    }

    // Types `path` into the open file chooser and confirms it. On a loaded machine the chooser can
    // show before its name field takes keys, and the completion list can take an Enter: a chooser
    // still open gets the name typed afresh and another Enter.
    void ChooseFile(const QString& path) const
    {
        const QString chooser = WaitForWindow(kChooserTitle);
        ASSERT_FALSE(chooser.isEmpty()) << "no file chooser";
        bool closed = false;
        for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
            Keys(chooser, {u"ctrl+a"_s});
            EXPECT_EQ(Xdotool({u"type"_s, path}).status, 0);
            Keys(chooser, {u"Return"_s});
            closed = WaitFor([&] { return !Visible(kChooserTitle); }, 5000);
        }
        EXPECT_TRUE(closed) << "the chooser stayed open";
    }

    // Esc ends the dialog and with it the program; the emulator passes its status on.
    void CloseTarvel()
    {
        const QString dialog = WaitForWindow(kDialogTitle);
        ASSERT_FALSE(dialog.isEmpty());
        Keys(dialog, {u"Escape"_s});
        ASSERT_TRUE(m_program.waitForFinished(30000)) << "Tarvel did not end on Esc";
        EXPECT_EQ(m_program.exitCode(), 0) << m_program.readAllStandardError().toStdString();
    }

    static inline const QString kDialogTitle = u"^Fusion Splicer Update Tool"_s;
    // The update's and the read-back's choosers name their job and splicer.
    static inline const QString kChooserTitle = u"^(Program update|Frame read-back) for .+$"_s;

    QProcess m_xvfb;
    QProcess m_busDaemon;
    mutable QProcess m_program;  // waits look whether it has ended
    QString m_display;
    QString m_bus;
};

TEST_F(Desktop, ProgramUpdateFromTheKeyboard)
{
    const Bytes file = RandomBytes(100 * 1024 + 17, 11);
    const QString path = Write(u"program.bin"_s, file);
    StartTarvel({});
    ASSERT_FALSE(HasFatalFailure());
    const QString dialog = WaitForWindow(kDialogTitle);
    ASSERT_FALSE(dialog.isEmpty()) << "no Tarvel window";

    // "Program Update" has the focus when the dialog opens. A key pressed before the window takes
    // keys is lost, so Enter is pressed again while no chooser shows.
    for (int attempt = 0; attempt < 3 && !Visible(kChooserTitle); ++attempt) {
        Keys(dialog, {u"Return"_s});
        WaitFor([&] { return Visible(kChooserTitle); }, 5000);
    }
    ChooseFile(path);
    const std::vector<Bytes> expected = ExpectedTransfers(1, file);
    EXPECT_TRUE(WaitFor([&] { return ReceivedBy(u"001/002"_s).size() >= expected.size(); }))
        << ReceivedBy(u"001/002"_s).size() << " of " << expected.size() << " transfers";
    // The dialog releases the interface, then closes the device and says so; the look at the buses
    // that follows a command claims and sends nothing.
    EXPECT_TRUE(WaitFor([&] {
        const QStringList requests = Requests();
        const qsizetype released = requests.lastIndexOf(u"001/002 RELEASEINTERFACE 0 -> 0"_s);
        static const QRegularExpression touches(u"CLAIMINTERFACE|SETCONFIGURATION|SUBMITURB"_s);
        return released >= 0 && requests.mid(released + 1).filter(touches).isEmpty();
    })) << Requests().join(u'\n').right(2000).toStdString();
    EXPECT_TRUE(SameTransfers(ReceivedBy(u"001/002"_s), expected));
    CloseTarvel();
}

TEST_F(Desktop, ReadFrameCommandOverDBus)
{
    const Bytes frame = RandomBytes(kFrameBytes, 12);
    const QString delivered = Write(u"delivered.bin"_s, frame);
    const QString saved = Path(u"saved.bin"_s);
    StartTarvel({u"--frame"_s, delivered});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitFor([&] {
        return Tool(u"gdbus"_s,
                   {u"call"_s, u"--session"_s, u"--dest"_s, u"org.freedesktop.DBus"_s, u"--object-path"_s,
                       u"/org/freedesktop/DBus"_s, u"--method"_s, u"org.freedesktop.DBus.NameHasOwner"_s,
                       u"org.tarvel.Tarvel"_s})
                   .out.trimmed()
            == u"(true,)"_s;
    })) << "Tarvel never took its name on the session bus";

    const Finished call = Tool(u"gdbus"_s,
        {u"call"_s, u"--session"_s, u"--dest"_s, u"org.tarvel.Tarvel"_s, u"--object-path"_s, u"/dialog"_s,
            u"--method"_s, u"org.tarvel.Dialog.Command"_s, u"1012"_s});
    ASSERT_EQ(call.status, 0) << call.err.toStdString();

    // After the 4800 reads the device is released and closed, and a message box says so.
    const QString box = WaitForWindow(u"^Tarvel$"_s);
    ASSERT_FALSE(box.isEmpty()) << "no message box after the read";
    EXPECT_EQ(Requests().filter(u"REAPURBNDELAY -> 0 (0x82 status 0 actual 64)"_s).size(), 4800);
    EXPECT_EQ(LastRequest(), u"001/002 RELEASEINTERFACE 0 -> 0"_s);
    Keys(box, {u"Return"_s});

    ChooseFile(saved);
    EXPECT_TRUE(WaitFor([&] { return QFileInfo(saved).size() == qint64(kFrameBytes); }));
    EXPECT_TRUE(Read(saved) == frame);
    CloseTarvel();
}

// The splicer line, read over D-Bus: a splicer plugged in after the window opened, an update,
// and the splicer unplugged half-way, all with the real libusb.
TEST_F(Desktop, TheSplicerLineFollowsAPlugAnUpdateAndAnUnplug)
{
    const Bytes file = RandomBytes(5000 * 64, 13);
    const QString path = Write(u"long.bin"_s, file);
    // Ten seconds leave the window time to start and say that no splicer is there yet.
    StartTarvel({u"--appear-after"_s, u"10000"_s, u"--vanish-after-transfers"_s, u"2001"_s});
    ASSERT_FALSE(HasFatalFailure());
    QString line;
    const auto lineBecomes = [&](const QRegularExpression& expected) { return SplicerLineBecomes(expected, line); };
    EXPECT_TRUE(
        lineBecomes(QRegularExpression(u"No splicer connected: plug one in \\(lsusb shows it as 4711:2221\\)"_s)))
        << line.toStdString();
    EXPECT_TRUE(lineBecomes(QRegularExpression(u"'Splicer 001:002 ready'"_s))) << line.toStdString();

    const Finished call = Tool(u"gdbus"_s,
        {u"call"_s, u"--session"_s, u"--dest"_s, u"org.tarvel.Tarvel"_s, u"--object-path"_s, u"/dialog"_s,
            u"--method"_s, u"org.tarvel.Dialog.Command"_s, u"1006"_s});
    ASSERT_EQ(call.status, 0) << call.err.toStdString();
    ChooseFile(path);
    // The header and 2000 data blocks went through; the next block meets no splicer.
    const QString box = WaitForWindow(u"^Tarvel$"_s);
    ASSERT_FALSE(box.isEmpty()) << "no message box after the unplug";
    EXPECT_TRUE(lineBecomes(QRegularExpression(QRegularExpression::escape(
        u"Failed at block 2001 of 5000 (40 %): the splicer is gone: it was unplugged or switched off. It holds an "
        "incomplete update: reconnect it and run the update again."_s))))
        << line.toStdString();
    EXPECT_EQ(ReceivedBy(u"001/002"_s).size(), 2001u);
    Keys(box, {u"Return"_s});
    // The outcome stays after the box, though no splicer is on the bus any more.
    EXPECT_TRUE(WaitFor([&] { return !Visible(u"^Tarvel$"_s); }));
    EXPECT_TRUE(lineBecomes(QRegularExpression(u"Failed at block 2001 of 5000"_s))) << line.toStdString();
    CloseTarvel();
}

// What a press would meet, told before it, with the real libusb: the emulator keeps the
// interface's driver link as a kernel does while another program holds it.
TEST_F(Desktop, TheSplicerLineSaysASplicerIsBusyWithoutOpeningIt)
{
    StartTarvel({u"--splicers"_s, u"2"_s, u"--claim-held"_s, u"001/002"_s});
    ASSERT_FALSE(HasFatalFailure());
    QString line;
    // Which of two the buses list first is up to the order of their folders: each is chosen.
    const auto choose = [&](const QString& splicer) {
        return Tool(u"gdbus"_s,
            {u"call"_s, u"--session"_s, u"--dest"_s, u"org.tarvel.Tarvel"_s, u"--object-path"_s, u"/dialog"_s,
                u"--method"_s, u"org.tarvel.Dialog.ChooseSplicer"_s, splicer});
    };
    EXPECT_TRUE(WaitFor([&] { return choose(u"001:002"_s).status == 0; }));
    EXPECT_TRUE(SplicerLineBecomes(
        QRegularExpression(QRegularExpression::escape(u"Splicer 001:002: busy: another program holds its interface"_s)),
        line))
        << line.toStdString();
    EXPECT_EQ(choose(u"001:003"_s).status, 0);
    EXPECT_TRUE(SplicerLineBecomes(QRegularExpression(u"'Splicer 001:003 ready'"_s), line)) << line.toStdString();
    // A scan reads each node's descriptors; a look claims nothing.
    EXPECT_TRUE(Requests().filter(u"CLAIMINTERFACE"_s).isEmpty()) << Requests().join(u'\n').toStdString();
    CloseTarvel();
}

// The emulator tells its plug and unplug to the window's udev monitor, as the kernel and udevd
// would: the window scans the buses for those, and not twice a second.
TEST_F(Desktop, TheSplicerLineFollowsPlugsByUdevEvents)
{
    // The safety net's first look comes 10 s after the window's start: after the unplug.
    StartTarvel({u"--appear-after"_s, u"3000"_s, u"--vanish-after"_s, u"8000"_s});
    ASSERT_FALSE(HasFatalFailure());
    QString line;
    EXPECT_TRUE(SplicerLineBecomes(QRegularExpression(u"'Splicer 001:002 ready'"_s), line)) << line.toStdString();
    EXPECT_TRUE(SplicerLineBecomes(QRegularExpression(u"No splicer connected"_s), line)) << line.toStdString();
    // Each scan asks the node for its connection before it reads its descriptors. The plug is two
    // events (the device and its interface), which may come to two looks; looks twice a second
    // would have made about ten.
    const qsizetype scans = Requests().filter(QRegularExpression(u"^001/002 CONNECTINFO -> 0$"_s)).size();
    EXPECT_GE(scans, 1);
    EXPECT_LE(scans, 2) << Requests().join(u'\n').toStdString();
    CloseTarvel();
}

TEST_F(Desktop, AFrameSavedToAFifoWhoseReaderQuitsIsOfferedAgain)
{
    const Bytes frame = RandomBytes(kFrameBytes, 14);
    const QString delivered = Write(u"delivered.bin"_s, frame);
    const QString fifo = Path(u"reader.fifo"_s);
    const QString saved = Path(u"saved.bin"_s);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The reader is there before the save, reads a little of the frame, then goes away.
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // As a desktop starts it: SIGPIPE at its default, which QProcess would hand on ignored.
    StartTarvel({u"--frame"_s, delivered}, {}, {u"env"_s, u"--default-signal=PIPE"_s});
    ASSERT_FALSE(HasFatalFailure());
    const QString dialog = WaitForWindow(kDialogTitle);
    ASSERT_FALSE(dialog.isEmpty()) << "no Tarvel window";
    ASSERT_TRUE(WaitFor([&] {
        return Tool(u"gdbus"_s,
                   {u"call"_s, u"--session"_s, u"--dest"_s, u"org.tarvel.Tarvel"_s, u"--object-path"_s, u"/dialog"_s,
                       u"--method"_s, u"org.tarvel.Dialog.Command"_s, u"1012"_s})
                   .status
            == 0;
    })) << "Tarvel took no command on the session bus";

    const QString readBox = WaitForWindow(u"^Tarvel$"_s);
    ASSERT_FALSE(readBox.isEmpty()) << "no message box after the read";
    Keys(readBox, {u"Return"_s});
    ChooseFile(fifo);
    char some[1000];
    size_t got = 0;
    EXPECT_TRUE(WaitFor([&] {
        const ssize_t count = ::read(reader, some, sizeof some - got);
        got += count > 0 ? size_t(count) : 0;
        return got == sizeof some;
    })) << "the frame never reached the FIFO";
    ::close(reader);

    // The broken pipe is a write error like any other: the window says so and offers the chooser again.
    const QString errorBox = WaitForWindow(u"^Tarvel$"_s);
    ASSERT_FALSE(errorBox.isEmpty()) << "no message box after the reader went away: "
                                     << m_program.readAllStandardError().toStdString();
    EXPECT_EQ(m_program.state(), QProcess::Running);
    Keys(errorBox, {u"Return"_s});
    ChooseFile(saved);
    EXPECT_TRUE(WaitFor([&] { return QFileInfo(saved).size() == qint64(kFrameBytes); }));
    EXPECT_TRUE(Read(saved) == frame);
    CloseTarvel();
}

TEST_F(Desktop, AWindowBoundToOneSplicerOfABench)
{
    StartTarvel({u"--splicers"_s, u"2"_s}, {u"--device"_s, u"1:3"_s});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(WaitForWindow(u"^Fusion Splicer Update Tool +\\[001:003\\]$"_s).isEmpty())
        << "no window named 001:003";
    const QString name = u"org.tarvel.Tarvel.Bus001.Dev003"_s;
    EXPECT_TRUE(WaitFor([&] {
        return Tool(u"gdbus"_s,
                   {u"call"_s, u"--session"_s, u"--dest"_s, u"org.freedesktop.DBus"_s, u"--object-path"_s,
                       u"/org/freedesktop/DBus"_s, u"--method"_s, u"org.freedesktop.DBus.NameHasOwner"_s, name})
                   .out.trimmed()
            == u"(true,)"_s;
    })) << "the window never took "
        << name.toStdString();

    // A second window for the same splicer cannot have the name; it says so, and who holds it, and
    // keeps running.
    QProcess second;
    second.setProcessEnvironment(Environment());
    second.start(QStringLiteral(TARVEL_APP), {u"--device"_s, u"001:003"_s});
    QString err;
    EXPECT_TRUE(WaitFor([&] {
        second.waitForReadyRead(100);
        err += QString::fromUtf8(second.readAllStandardError());
        return err.contains(u"cannot take the D-Bus name "_s + name + u" (process "_s);
    })) << err.toStdString();
    EXPECT_EQ(second.state(), QProcess::Running);
    second.terminate();
    if (!second.waitForFinished(10000))
        second.kill();

    // A value that is no address ends the program before any window.
    const Finished bad = Tool(QStringLiteral(TARVEL_APP), {u"--device"_s, u"1-3"_s});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(bad.err.contains(u"--device takes BUS:DEV"_s)) << bad.err.toStdString();
    CloseTarvel();
}

// A window bound to a splicer by its serial follows it when it is plugged back at a new address, as
// udev tells the window through the real libusb's eyes.
TEST_F(Desktop, AWindowBoundByASerialFollowsItsSplicerAcrossAReplug)
{
    StartTarvel(
        {u"--devices"_s, u"4711:2221,4711:2221@serial=SN-B7@port=1-1.4@replug=3000"_s}, {u"--serial"_s, u"SN-B7"_s});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(WaitForWindow(u"^Fusion Splicer Update Tool +\\[serial SN-B7\\]$"_s).isEmpty())
        << "no window named after the serial";
    // Plugged back after the bus's two splicers, it is device 004; a window bound by address would
    // have lost it.
    QString line;
    EXPECT_TRUE(SplicerLineBecomes(QRegularExpression(u"^\\(<'Splicer SN-B7 \\(001:004\\) ready'>,\\)$"_s), line,
        u"org.tarvel.Tarvel.Serial.SN-B7"_s))
        << line.toStdString();
    CloseTarvel();
}

// The probe: opens the first splicer, then one 64-byte transfer per step ("write" to 0x02,
// "read" from 0x82) with a 300 ms time-out, printing each result.
int LibusbProbe(int argc, char** argv)
{
    usb_init();
    usb_find_busses();
    usb_find_devices();
    usb_dev_handle* handle = nullptr;
    for (usb_bus* bus = usb_get_busses(); bus && !handle; bus = bus->next)
        for (struct usb_device* device = bus->devices; device && !handle; device = device->next)
            if (device->descriptor.idVendor == 0x4711 && device->descriptor.idProduct == 0x2221)
                handle = usb_open(device);
    if (!handle) {
        std::puts("no splicer");
        return 1;
    }
    std::printf("configuration %d\n", usb_set_configuration(handle, 1));
    std::printf("claim %d\n", usb_claim_interface(handle, 0));
    for (int i = 0; i < argc; ++i) {
        char block[64];
        std::memset(block, i, sizeof block);
        const bool write = std::strcmp(argv[i], "write") == 0;
        const int result
            = write ? usb_bulk_write(handle, 0x02, block, 64, 300) : usb_bulk_read(handle, 0x82, block, 64, 300);
        std::printf("%s %d\n", argv[i], result);
    }
    usb_release_interface(handle, 0);
    usb_close(handle);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--libusb-probe") == 0)
        return LibusbProbe(argc - 2, argv + 2);
    const TestHome home;
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
