// SPDX-License-Identifier: Apache-2.0
// tarvel-cli on a bench of simulated splicers: list, --device, --wait and update --all, as whole
// processes with the simulated splicer preloaded (every child of update --all too).

#include "support/CliRunner.h"
#include "support/HistoryJobs.h"
#include "support/QtFolder.h"
#include "support/TerminalRun.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/stat.h>

namespace {

using namespace Qt::Literals::StringLiterals;

// The line printed for a claim refused with EACCES ends in this text in list, update --all and
// station alike, and list --json gives it alone as the reason. The tables below compare it
// literally, so a new wording in tarvel-cli has to be matched here.
const QString kPermissionHint = u"install 60-tarvel.rules or join the plugdev group, see README"_s;

// A test runs or starts tarvel-cli in its own folder, then judges it by exit status, output and
// the simulated splicer's transcript. All processes of a run write to the same transcript, so the
// calls of children that run at once are mixed in it; InterleavedCopies sorts their writes into
// streams again. The history is read from state/tarvel in the same folder.
class CliBench : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // folder path.
    void SetUp() override { ASSERT_TRUE(!m_dir.path().empty()); }

    QString Path(const QString& name) const { return FolderPath(m_dir, name); }
    QString Transcript() const { return Path(u"transcript.txt"_s); }

    CliResult Cli(const QStringList& arguments, const QStringList& environment = {}) const
    {
        // Removed first, so that TranscriptLines() and Writes() tell of this run alone. A test
        // that still needs the lines of an earlier run has to copy them out before it calls this
        // again.
        QFile::remove(Transcript());
        return RunCli(FolderPath(m_dir), Transcript(), arguments, environment);
    }

    // Random bytes, so that no two 64-byte blocks of an update are alike.
    QString WriteUpdate(const QString& name, size_t length, unsigned seed) const
    {
        // The same seed and length give the same bytes again, which lets a test restore a file
        // that it has changed. Opening with WriteOnly empties an existing file of that name, so a
        // rewrite leaves nothing of the old content.
        std::minstd_rand generator(seed);
        QByteArray bytes(qsizetype(length), '\0');
        for (char& byte : bytes)
            byte = char(generator() >> 7);
        QFile file(Path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        // The QFile is closed as the function returns, which flushes the bytes before the caller
        // can hand the path to a process.
        return file.fileName();
    }

    // A file's bytes; empty when it cannot be read.
    static QByteArray Contents(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QStringList TranscriptLines() const
    {
        // A transcript that does not exist yet gives no lines rather than an error, so polling
        // loops may call this before the started process has made its first call.
        return QString::fromLatin1(Contents(Transcript())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // The hex bytes of each successful usb_bulk_write, in transcript order.
    QStringList Writes() const
    {
        QStringList writes;
        for (const QString& line : TranscriptLines()) {
            // A write counts when its line has seven fields, starts with the call's name and has a
            // result that is not negative in the sixth field. Failed attempts and "hanging
            // usb_bulk_write" lines drop out, so an update that needed retries yields the same
            // list as one that needed none.
            const QStringList fields = line.split(QLatin1Char(' '));
            if (fields.size() == 7 && fields[0] == u"usb_bulk_write"_s && fields[5].toInt() >= 0)
                writes << fields[6];
        }
        return writes;
    }

    // The stream a plain update of `file` sends to the only splicer, as today's tarvel-cli sends it.
    QStringList ReferenceStream(const QStringList& options, const QString& file)
    {
        // No TARVEL_SIM_DEVICES is passed, so the bench is the simulator's default of one splicer.
        // This run replaces the transcript and adds a job to the history, so take the reference
        // before the run to be judged. A failed run does not stop the test here: the stream
        // returned is then short or empty.
        const CliResult plain = Cli(QStringList{u"update"_s} + options + QStringList{file});
        EXPECT_EQ(plain.status, 0) << plain.err.toStdString();
        return Writes();
    }

    // tarvel-cli on a terminal (see TerminalRun), the simulated splicer preloaded with `environment`.
    std::unique_ptr<TerminalRun> OnTerminal(const QStringList& arguments, const QStringList& environment) const
    {
        QFile::remove(Transcript());
        std::vector<std::string> argv = {TARVEL_CLI};
        for (const QString& argument : arguments)
            argv.push_back(argument.toStdString());
        // The entries are NAME=value strings, as for Cli, and the transcript has the same path, so
        // Writes() and TranscriptLines() serve terminal runs too.
        std::vector<std::string> env
            = {"LD_PRELOAD=" TARVEL_SIM_LIBRARY, "TARVEL_SIM_TRANSCRIPT=" + Transcript().toStdString()};
        for (const QString& entry : environment)
            env.push_back(entry.toStdString());
        // Standard output goes to out.txt and not to the terminal. Screen() therefore shows the
        // progress lines and messages, while the summary lines of update --all are read with
        // Out().
        return std::make_unique<TerminalRun>(argv, env, Path(u"out.txt"_s).toStdString());
    }

    QString Out() const { return QString::fromUtf8(Contents(Path(u"out.txt"_s))); }

    // tarvel-cli with `arguments` on the simulated splicers `devices`, each transfer taking 1 ms,
    // so that a test can act while they run.
    void StartOnBench(QProcess& process, const QString& devices, const QStringList& arguments) const
    {
        // Unlike Cli and OnTerminal, this leaves an old transcript in place. A test that starts
        // several processes has to remove it before each start, or its waits are met at once by
        // the lines of the process before.
        QProcessEnvironment env = CliEnvironment(FolderPath(m_dir), Transcript());
        env.insert(u"TARVEL_SIM_DEVICES"_s, devices);
        // 1 MiB makes 16384 blocks and, with the header and the end block, 16386 transfers. At
        // 1000 microseconds each, one child needs more than 16 s, which is the time a test has to
        // send its signals.
        env.insert(u"TARVEL_SIM_LATENCY_US"_s, u"1000"_s);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TARVEL_CLI), arguments);
    }
    void StartUpdateAll(QProcess& process, const QString& devices, const QString& file) const
    {
        StartOnBench(process, devices, {u"update"_s, u"--all"_s, file});
    }

    // update --all of 1 MiB to two simulated splicers in `process`; its two children, once both
    // are well into their transfers (none when that does not come).
    QStringList StartTwoChildrenWellUnderWay(QProcess& process) const
    {
        StartUpdateAll(process, u"4711:2221,4711:2221"_s, WriteUpdate(u"long.bin"_s, 1 << 20, 6));
        // A process that did not start has the pid 0, and kill(0, ...) would signal the test's own
        // process group. Callers therefore assert that they got two children before they signal
        // anything.
        if (!process.waitForStarted())
            return {};
        QElapsedTimer timer;
        timer.start();
        // Both children must exist, because callers signal one of them by its pid, and transfers
        // must be flowing. 200 writes between the two are little against 16386 for each, so
        // neither is near its end. After 30 s the loop gives up and the children found by then are
        // returned.
        while ((ChildrenOf(pid_t(process.processId())).size() < 2 || Writes().size() < 200) && !timer.hasExpired(30000))
            QThread::msleep(20);
        return ChildrenOf(pid_t(process.processId()));
    }

    // The children of `process` once at most one of them is left (or 30 s have passed).
    static QStringList WaitForOneChildLeft(const QProcess& process)
    {
        const pid_t parent = pid_t(process.processId());
        QElapsedTimer timer;
        timer.start();
        // A dead child stays in the list until its parent has waited for it. When this loop ends
        // before the timeout, the parent has thus taken note of the end, which is more than the
        // child being dead.
        while (ChildrenOf(parent).size() > 1 && !timer.hasExpired(30000))
            QThread::msleep(20);
        return ChildrenOf(parent);
    }

    // The processes `parent` started that still run (or have not been waited for).
    static QStringList ChildrenOf(pid_t parent)
    {
        // The kernel lists here, separated by spaces, the pids of the children that the process's
        // main thread started. When the parent has gone, so has the file, and the result is the
        // same empty list as for a parent without children.
        QFile file(u"/proc/%1/task/%1/children"_s.arg(parent));
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).split(u' ', Qt::SkipEmptyParts)
                                              : QStringList();
    }

    TempFolder m_dir;
};

// Whether `writes` is an interleaving of whole copies of `stream` (one per splicer) and of the
// first `partial[i]` transfers of further copies: each process sends its own stream in order.
::testing::AssertionResult InterleavedCopies(
    const QStringList& writes, const QStringList& stream, size_t whole, const std::vector<qsizetype>& partial = {})
{
    // `ends` holds how many transfers each copy must give and `next` how many have been found. Two
    // whole copies of a stream of 403 transfers and partial {5} make `ends` {403, 403, 5}.
    std::vector<qsizetype> ends(whole, stream.size());
    // Partial copies go last because the search below takes the first copy that fits. Take the
    // stream A B C, one whole copy, partial {1} and the writes A B C A: the whole copy takes A, B
    // and C, and the partial one the last A. With the partial copy first, it would take the first
    // A, and B would fit no copy.
    ends.insert(ends.end(), partial.begin(), partial.end());
    std::vector<qsizetype> next(ends.size(), 0);
    for (qsizetype i = 0; i < writes.size(); ++i) {
        bool taken = false;
        for (size_t copy = 0; copy < next.size() && !taken; ++copy) {
            // The bound is tested before the stream is indexed. It protects the index only while
            // no entry of `partial` is larger than the stream.
            if (next[copy] < ends[copy] && stream[next[copy]] == writes[i]) {
                ++next[copy];
                taken = true;
            }
        }
        if (!taken)
            return ::testing::AssertionFailure() << "write " << i << " is not the next transfer of any stream";
    }
    // That each write found its place is not enough: a copy that stopped short shows up here. With
    // `whole` 0 and no partial copy, the loop above accepts no write at all, so such a case
    // demands an empty list.
    for (size_t copy = 0; copy < next.size(); ++copy)
        if (next[copy] != ends[copy])
            return ::testing::AssertionFailure()
                << "stream " << copy << " got " << next[copy] << " of " << ends[copy] << " transfers";
    return ::testing::AssertionSuccess();
}

TEST_F(CliBench, ListNamesEachSplicerAndWhetherItCanBeUsed)
{
    struct Case {
        const char* name;
        QString devices;
        QString plain;  // stdout
        QJsonArray json;
        int status;
        QString err;  // a part of stderr; empty: stderr stays empty
    };
    // The first splicer libusb lists is the one a plain update opens: the default. A device without
    // a port of its own sits in port BUS-(DEV-1), and has no serial unless it is given one.
    const auto entry = [](const char* address, const char* port, const char* access, bool chosen,
                           const QString& reason = {}, const QString& serial = {}) {
        // Serial and reason become keys only when there is one. The objects are compared whole, so
        // an empty or null "serial" in the output would fail the test.
        QJsonObject object{{u"address"_s, QLatin1String(address)}, {u"port"_s, QLatin1String(port)},
            {u"access"_s, QLatin1String(access)}};
        if (!serial.isEmpty())
            object.insert(u"serial"_s, serial);
        if (!reason.isEmpty())
            object.insert(u"reason"_s, reason);
        object.insert(u"default"_s, chosen);
        return object;
    };
    // The status is 0 as soon as one splicer can be used, even if that is not the default: where
    // the first cannot be opened, it keeps the "(default)" mark and the second makes the status 0.
    // With none found or none usable the status is 1 and stderr says why, while stdout still has
    // the line of each splicer found.
    const Case cases[] = {
        {"none", u""_s, u""_s, {}, 1, u"no splicer found: check the cable and `lsusb`"_s},
        {"one", u"4711:2221"_s, u"001:002  -  port 1-1  ok  (default)\n"_s, {entry("001:002", "1-1", "ok", true)}, 0,
            {}},
        {"two on two buses, another device between", u"4711:2221;1234:5678,4711:2221"_s,
            u"001:002  -  port 1-1  ok  (default)\n002:003  -  port 2-2  ok\n"_s,
            {entry("001:002", "1-1", "ok", true), entry("002:003", "2-2", "ok", false)}, 0, {}},
        // The columns stay in line whatever each splicer has.
        {"one with a serial and a port behind a hub, one without", u"4711:2221@serial=SN-B7@port=1-1.3,4711:2221"_s,
            u"001:002  SN-B7  port 1-1.3  ok  (default)\n001:003  -      port 1-2    ok\n"_s,
            {entry("001:002", "1-1.3", "ok", true, {}, u"SN-B7"_s), entry("001:003", "1-2", "ok", false)}, 0, {}},
        {"the first cannot be opened", u"4711:2221!,4711:2221"_s,
            u"001:002  -  port 1-1  cannot open: usb_open: Input/output error  (default)\n001:003  -  port 1-2  ok\n"_s,
            {entry("001:002", "1-1", "cannot-open", true, u"usb_open: Input/output error"_s),
                entry("001:003", "1-2", "ok", false)},
            0, {}},
        {"claims refused: held by another program, no right",
            u"4711:2221@claim=EBUSY@serial=SN-1,4711:2221@claim=EACCES"_s,
            u"001:002  SN-1  port 1-1  busy: another program holds its interface  (default)\n"
            "001:003  -     port 1-2  no permission: "_s
                + kPermissionHint + u"\n"_s,
            {entry("001:002", "1-1", "busy", true, u"another program holds its interface"_s, u"SN-1"_s),
                entry("001:003", "1-2", "no-permission", false, kPermissionHint)},
            1, u"no splicer can be used:\nSN-1 (001:002)  busy"_s},
        {"a claim that fails otherwise", u"4711:2221@claim=EIO"_s,
            u"001:002  -  port 1-1  cannot open: usb_claim_interface: Input/output error  (default)\n"_s,
            {entry("001:002", "1-1", "cannot-open", true, u"usb_claim_interface: Input/output error"_s)}, 1,
            u"no splicer can be used"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList environment = {u"TARVEL_SIM_DEVICES="_s + c.devices};
        const CliResult plain = Cli({u"list"_s}, environment);
        EXPECT_EQ(plain.status, c.status);
        EXPECT_EQ(plain.out, c.plain);
        if (c.err.isEmpty())
            EXPECT_EQ(plain.err, QString());
        else
            EXPECT_TRUE(plain.err.contains(c.err)) << plain.err.toStdString();
        // Nothing reaches a splicer: no configuration, no transfer; every splicer opened is closed,
        // whatever its claim said.
        const QStringList transcript = TranscriptLines();
        for (const QString& line : transcript)
            EXPECT_FALSE(line.startsWith(u"usb_bulk"_s) || line.startsWith(u"usb_set_configuration"_s))
                << line.toStdString();
        const auto count = [&transcript](const QString& start, const QString& end) {
            return std::count_if(transcript.begin(), transcript.end(),
                [&](const QString& line) { return line.startsWith(start) && line.endsWith(end); });
        };
        // A failed opening ends in "-> null" and is not counted, since it leaves nothing to close.
        // A refused claim does count: the splicer was open by then and has to be closed.
        EXPECT_EQ(count(u"usb_close"_s, u""_s), count(u"usb_open"_s, u"-> ok"_s));

        // A second run on the same bench must give the same status. The array is compared as a
        // whole, so its order must be that of the plain lines.
        const CliResult json = Cli({u"list"_s, u"--json"_s}, environment);
        EXPECT_EQ(json.status, c.status);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(json.out.toUtf8(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << json.out.toStdString();
        EXPECT_EQ(document.array(), c.json) << json.out.toStdString();
    }
}

TEST_F(CliBench, ListSortsTheSplicersAndMarksTheOneAPlainUpdateUses)
{
    // libusb 0.1 lists them in the order of their folders, which nothing sorts: here the last first.
    const QStringList environment
        = {u"TARVEL_SIM_DEVICES=4711:2221,4711:2221;4711:2221"_s, u"TARVEL_SIM_SCAN_ORDER=reverse"_s};
    // The bench has 001:002 and 001:003 on one bus and 002:002 on the other. Scanned backwards,
    // 002:002 comes first and is the default, yet the lines are printed in the order of the
    // addresses. The mark can therefore stand on the last line.
    const CliResult plain = Cli({u"list"_s}, environment);
    EXPECT_EQ(plain.status, 0) << plain.err.toStdString();
    EXPECT_EQ(
        plain.out, u"001:002  -  port 1-1  ok\n001:003  -  port 1-2  ok\n002:002  -  port 2-1  ok  (default)\n"_s);
    const CliResult json = Cli({u"list"_s, u"--json"_s}, environment);
    EXPECT_EQ(json.status, 0);
    const QJsonArray listed = QJsonDocument::fromJson(json.out.toUtf8()).array();
    ASSERT_EQ(listed.size(), 3);
    // Looking each one up by its address makes the check of the default mark independent of the
    // order in the array. The order is checked after the loop, by the first element.
    for (const char* address : {"001:002", "001:003", "002:002"}) {
        const auto found = std::find_if(listed.begin(), listed.end(),
            [&](const QJsonValue& value) { return value[u"address"_s] == QLatin1String(address); });
        ASSERT_NE(found, listed.end()) << address;
        EXPECT_EQ((*found)[u"default"_s], QJsonValue(QLatin1String(address) == u"002:002"_s)) << address;
    }
    EXPECT_EQ(listed[0][u"address"_s], u"001:002"_s);

    // The mark is held against what happens: on the same bench a plain update opens 002:002 and
    // tries no other.
    const CliResult update = Cli({u"update"_s, WriteUpdate(u"u.bin"_s, 100, 8)}, environment);
    EXPECT_EQ(update.status, 0) << update.err.toStdString();
    EXPECT_EQ(TranscriptLines().filter(QRegularExpression(u"^usb_open "_s)),
        QStringList{u"usb_open 4711:2221 002:002 -> ok"_s});
}

TEST_F(CliBench, DeviceSerialOrPortChoosesOneSplicerAndNoOther)
{
    const QString update = WriteUpdate(u"u.bin"_s, 64 * 5 + 7, 1);
    const QStringList stream = ReferenceStream({}, update);
    // 64 * 5 + 7 bytes are five full blocks and a rest of 7 bytes. With the header before them and
    // the end block after them that makes 8 transfers.
    ASSERT_EQ(stream.size(), 8);
    const QString firstFails = u"TARVEL_SIM_DEVICES=4711:2221!,4711:2221"_s;
    // A semicolon starts a new bus, a comma the next device on it, and device numbers begin at 2
    // on each bus. So 001:002 sits in port 1-4, 001:003 is SN-B7 in port 1-1.3, and 002:002 and
    // 002:003 share the serial SN-C1 in ports 2-1 and 2-2.
    const QString bench
        = u"TARVEL_SIM_DEVICES=4711:2221@port=1-4,4711:2221@serial=SN-B7@port=1-1.3;4711:2221@serial=SN-C1,"
          "4711:2221@serial=SN-C1"_s;
    struct Case {
        QStringList arguments;
        QString devices;
        int status;
        QString err;
        // The list is compared whole and includes failed openings, so a probe of another splicer
        // or a second try would show as an extra line.
        QStringList opens;  // the usb_open lines
        // This is false for read-frame even when it succeeds: it must leave no write that Writes()
        // would count.
        bool sent;  // the whole stream reached the opened splicer
    };
    const Case cases[] = {
        {{u"update"_s, u"--device"_s, u"1:3"_s, update}, firstFails, 0, u"Close Device Success!"_s,
            {u"usb_open 4711:2221 001:003 -> ok"_s}, true},
        {{u"update"_s, u"--device"_s, u"001:003"_s, update}, firstFails, 0, u"Close Device Success!"_s,
            {u"usb_open 4711:2221 001:003 -> ok"_s}, true},
        // Without --device the first is tried, and its failure is not followed by a second try.
        {{u"update"_s, update}, firstFails, 1, u"tarvel-cli: ERROR opening device!\n"_s,
            {u"usb_open 4711:2221 001:002 -> null"_s}, false},
        {{u"update"_s, u"--device"_s, u"1:2"_s, update}, firstFails, 1,
            u"ERROR opening device!\n001:002: usb_open: Input/output error"_s,
            {u"usb_open 4711:2221 001:002 -> null"_s}, false},
        {{u"update"_s, u"--device"_s, u"1:9"_s, update}, firstFails, 1,
            u"ERROR opening device!\nno splicer at 001:009; splicers found: 001:002, 001:003\n"_s, {}, false},
        {{u"read-frame"_s, u"--device"_s, u"2:9"_s, Path(u"f.bin"_s)}, u"TARVEL_SIM_DEVICES="_s, 1,
            u"no splicer at 002:009; no splicer found: check the cable and `lsusb`\n"_s, {}, false},
        {{u"read-frame"_s, u"--device"_s, u"002:002"_s, Path(u"f.bin"_s)}, u"TARVEL_SIM_DEVICES=4711:2221;4711:2221"_s,
            0, u"Close Success!"_s, {u"usb_open 4711:2221 002:002 -> ok"_s}, false},
        // A serial or a port is looked up on the buses, then opened by its address.
        {{u"update"_s, u"--serial"_s, u"SN-B7"_s, update}, bench, 0, u"to SN-B7 (001:003) in "_s,
            {u"usb_open 4711:2221 001:003 -> ok"_s}, true},
        {{u"update"_s, u"--port"_s, u"1-4"_s, update}, bench, 0, u"Close Device Success!"_s,
            {u"usb_open 4711:2221 001:002 -> ok"_s}, true},
        {{u"read-frame"_s, u"--port"_s, u"2-2"_s, Path(u"f.bin"_s)}, bench, 0, u"from SN-C1 (002:003) in "_s,
            {u"usb_open 4711:2221 002:003 -> ok"_s}, false},
        // One that is not there, or that two share, opens nothing.
        {{u"update"_s, u"--serial"_s, u"SN-C1"_s, update}, bench, 1,
            u"tarvel-cli: ERROR opening device!\nserial SN-C1 is shared by more than one splicer, at ports 2-1, 2-2; "
            "choose one with --port\n"_s,
            {}, false},
        {{u"read-frame"_s, u"--serial"_s, u"SN-X"_s, Path(u"f.bin"_s)}, bench, 1,
            u"tarvel-cli: ERROR opening device!\nno splicer with serial SN-X is connected; splicers found: 001:002, "
            "SN-B7 (001:003), SN-C1 (002:002), SN-C1 (002:003)\n"_s,
            {}, false},
        {{u"update"_s, u"--port"_s, u"1-1"_s, update}, bench, 1, u"no splicer with port 1-1 is connected; "_s, {},
            false},
        {{u"update"_s, u"--serial"_s, u"SN-B7"_s, update}, u"TARVEL_SIM_DEVICES=4711:2221!@serial=SN-B7,4711:2221"_s, 1,
            u"ERROR opening device!\nSN-B7 (001:002): usb_open: Input/output error"_s,
            {u"usb_open 4711:2221 001:002 -> null"_s}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        const CliResult result = Cli(c.arguments, {c.devices});
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.err.contains(c.err)) << result.err.toStdString();
        EXPECT_EQ(TranscriptLines().filter(QRegularExpression(u"^usb_open "_s)), c.opens);
        EXPECT_EQ(Writes(), c.sent ? stream : QStringList{});
    }
    // The read-frame cases that succeed have written this file; one look after the loop covers
    // them together.
    EXPECT_TRUE(QFile::exists(Path(u"f.bin"_s)));

    // Both parts must be plain decimal numbers from 1 up, with no sign, point or blank and nothing
    // after the second number, and 1:1000 is refused as too large. Leading zeros are accepted, as
    // 001:003 in the table above shows.
    for (const char* bad : {"1", "1:", ":5", "a:b", "1:5:6", "-1:5", "1:0", "0:5", "1:1000", "1.0:5", " 1:5"}) {
        SCOPED_TRACE(bad);
        for (const QString& command : {u"update"_s, u"read-frame"_s}) {
            const CliResult result = Cli({command, u"--device"_s, QLatin1String(bad), update});
            EXPECT_EQ(result.status, 2);
            EXPECT_TRUE(result.err.contains(u"--device takes BUS:DEV"_s)) << result.err.toStdString();
        }
    }
    // At most one of the three names a splicer; none of them is opened.
    const std::pair<QStringList, QString> twoNames[] = {
        {{u"--device"_s, u"1:2"_s, u"--serial"_s, u"SN-B7"_s},
            u"tarvel-cli: --device and --serial both name a splicer: give one of them\n"_s},
        {{u"--port"_s, u"1-4"_s, u"--serial"_s, u"SN-B7"_s},
            u"tarvel-cli: --serial and --port both name a splicer: give one of them\n"_s},
        {{u"--serial"_s, u""_s}, u"tarvel-cli: --serial needs a value\n"_s},
    };
    for (const auto& [options, said] : twoNames) {
        SCOPED_TRACE(options.join(u' ').toStdString());
        for (const QString& command : {u"update"_s, u"read-frame"_s}) {
            const CliResult result = Cli(QStringList{command} + options + QStringList{update}, {bench});
            EXPECT_EQ(result.status, 2);
            EXPECT_TRUE(result.err.endsWith(said)) << result.err.toStdString();
            EXPECT_TRUE(TranscriptLines().filter(u"usb_open"_s).isEmpty());
        }
    }
}

TEST_F(CliBench, WaitGivesTheSplicerTimeToAppear)
{
    const QString update = WriteUpdate(u"u.bin"_s, 300, 2);
    const QStringList stream = ReferenceStream({}, update);
    struct Case {
        const char* name;
        QStringList arguments;
        QStringList environment;
        int status;
        QString err;
        QStringList opens;  // the usb_open lines
        bool sent;
    };
    // The delay outlasts the first look at the buses. The case without --wait uses the same delay
    // and fails at once, which shows that it is the wait that makes the other cases succeed.
    const QString appear = u"TARVEL_SIM_APPEAR_MS=1500"_s;
    const QString soon = u"TARVEL_SIM_APPEAR_MS=200"_s;
    // The second splicer is 001:003, has the serial SN-B7 and, without a port of its own, sits in
    // port 1-2 (3 - 1 = 2). The three ways to name a splicer can thus all lead to the same one.
    const QString serialSecond = u"TARVEL_SIM_DEVICES=4711:2221,4711:2221@serial=SN-B7"_s;
    // When the time runs out, the message gives the limit. Without a chosen splicer it says that
    // none appeared; with one it names the choice and lists the splicers that are there, so a
    // wrong address or serial can be told from a bad cable.
    const Case cases[] = {
        {"appears after 1.5 s", {u"update"_s, u"--wait"_s, u"10"_s, update}, {appear}, 0, u"Close Device Success!"_s,
            {u"usb_open 4711:2221 -> ok"_s}, true},
        {"the chosen one appears", {u"update"_s, u"--device"_s, u"1:3"_s, u"--wait"_s, u"10.5"_s, update},
            {appear, u"TARVEL_SIM_DEVICES=4711:2221,4711:2221"_s}, 0, u"Close Device Success!"_s,
            {u"usb_open 4711:2221 001:003 -> ok"_s}, true},
        {"the one with the serial appears", {u"update"_s, u"--serial"_s, u"SN-B7"_s, u"--wait"_s, u"10"_s, update},
            {soon, serialSecond}, 0, u"Close Device Success!"_s, {u"usb_open 4711:2221 001:003 -> ok"_s}, true},
        {"the one in that USB port appears",
            {u"read-frame"_s, u"--port"_s, u"1-1"_s, u"--wait"_s, u"10"_s, Path(u"f.bin"_s)}, {soon, serialSecond}, 0,
            u"Close Success!"_s, {u"usb_open 4711:2221 001:002 -> ok"_s}, false},
        {"read-frame", {u"read-frame"_s, u"--wait"_s, u"10"_s, Path(u"f.bin"_s)}, {appear}, 0, u"Close Success!"_s,
            {u"usb_open 4711:2221 -> ok"_s}, false},
        {"without --wait: at once, as before", {u"update"_s, update}, {appear}, 1, u"ERROR opening device!\n"_s, {},
            false},
        {"none comes", {u"update"_s, u"--wait"_s, u"1"_s, update}, {u"TARVEL_SIM_DEVICES="_s}, 1,
            u"ERROR opening device!\nno splicer appeared within 1 s: check the cable and `lsusb`"_s, {}, false},
        {"another one is there", {u"update"_s, u"--wait"_s, u"0.5"_s, u"--device"_s, u"1:3"_s, update}, {}, 1,
            u"no splicer at 001:003 after 0.5 s; splicers found: 001:002"_s, {}, false},
        {"another serial is there", {u"update"_s, u"--wait"_s, u"0.5"_s, u"--serial"_s, u"SN-X"_s, update},
            {serialSecond}, 1,
            u"no splicer with serial SN-X is connected after 0.5 s; splicers found: 001:002, SN-B7 (001:003)\n"_s, {},
            false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliResult result = Cli(c.arguments, c.environment);
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.err.contains(c.err)) << result.err.toStdString();
        EXPECT_EQ(TranscriptLines().filter(QRegularExpression(u"^usb_open "_s)), c.opens);
        EXPECT_EQ(Writes(), c.sent ? stream : QStringList{});
        // Not a terminal: no line about the wait.
        EXPECT_FALSE(result.err.contains(u"waiting up to"_s));
    }
    // A terminal is told what the wait is for, in the words that chose it.
    const std::pair<QStringList, std::string> told[] = {
        {{u"--device"_s, u"1:3"_s}, "waiting up to 10 s for the splicer at 001:003 (Ctrl-C stops)"},
        {{u"--serial"_s, u"SN-B7"_s}, "waiting up to 10 s for the splicer with serial SN-B7 (Ctrl-C stops)"},
        {{u"--port"_s, u"1-2"_s}, "waiting up to 10 s for the splicer with port 1-2 (Ctrl-C stops)"},
    };
    // Each of these three options names 001:003, so the same opening is expected for all of them,
    // and only the sentence on the terminal differs.
    for (const auto& [options, sentence] : told) {
        SCOPED_TRACE(sentence);
        const std::unique_ptr<TerminalRun> run = OnTerminal(
            QStringList{u"update"_s, u"--wait"_s, u"10"_s} + options + QStringList{update}, {soon, serialSecond});
        EXPECT_EQ(run->Wait(), 0) << run->Screen();
        EXPECT_NE(run->Screen().find(sentence), std::string::npos) << run->Screen();
        EXPECT_EQ(TranscriptLines().filter(QRegularExpression(u"^usb_open "_s)),
            QStringList{u"usb_open 4711:2221 001:003 -> ok"_s});
    }
    // Accepted are digits with an optional fraction, such as 10, 10.5 and 0.5 above. A point needs
    // digits on both sides, and a sign, an exponent, a unit or an empty value is refused with
    // status 2.
    for (const char* bad : {"x", "-1", "1.", ".5", "1e3", "", "2s"}) {
        SCOPED_TRACE(bad);
        const CliResult result = Cli({u"update"_s, u"--wait"_s, QLatin1String(bad), update});
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(result.err.contains(u"--wait takes seconds"_s)) << result.err.toStdString();
    }
}

TEST_F(CliBench, CtrlCEndsTheWait)
{
    QFile::remove(Transcript());
    QProcess process;
    QProcessEnvironment env = CliEnvironment(FolderPath(m_dir), Transcript());
    env.insert(u"TARVEL_SIM_DEVICES"_s, QString());
    process.setProcessEnvironment(env);
    // The wait of 600 s is far longer than the 30 s that waitForFinished allows below, so the test
    // can pass only if the signal cuts it short.
    process.start(QStringLiteral(TARVEL_CLI), {u"read-frame"_s, u"--wait"_s, u"600"_s, Path(u"f.bin"_s)});
    ASSERT_TRUE(process.waitForStarted());
    // Two scans: the wait has begun.
    QElapsedTimer timer;
    timer.start();
    while (TranscriptLines().filter(u"usb_find_devices"_s).size() < 2 && !timer.hasExpired(30000))
        QThread::msleep(20);
    ::kill(pid_t(process.processId()), SIGINT);
    ASSERT_TRUE(process.waitForFinished(30000));
    // 130 is 128 + 2, the number of SIGINT, as shells report a program ended by a signal.
    EXPECT_EQ(process.exitCode(), 130);
    EXPECT_TRUE(
        QString::fromUtf8(process.readAllStandardError()).contains(u"stopped by SIGINT while waiting for a splicer"_s));
    // The output file must not be created before a splicer is there, so that a wait that was
    // stopped leaves no empty file behind.
    EXPECT_FALSE(QFile::exists(Path(u"f.bin"_s)));
}

TEST_F(CliBench, UpdateAllSendsTheSameStreamToEverySplicer)
{
    // 25 * 1024 + 3 = 25603 bytes are 400 full blocks and one of 3 bytes, hence the 401 blocks in
    // the messages. With the header and the end block the stream has 403 transfers.
    const QString update = WriteUpdate(u"all.bin"_s, 25 * 1024 + 3, 3);
    const QStringList stream = ReferenceStream({}, update);
    // The mode can change what is sent, so firmware mode is compared with a reference of its own.
    // The stream above was copied out before this run replaced the transcript.
    const QStringList firmware = ReferenceStream({u"--mode"_s, u"firmware"_s}, update);
    const QString three = u"4711:2221,4711:2221,4711:2221"_s;
    const QString gone = u"error writing: the splicer is gone: it was unplugged or switched off"_s;
    struct Case {
        const char* name;
        QStringList options;
        QStringList environment;
        int status;
        QString out;
        // A pointer lets a case pick one of the two reference streams without a copy; both live as
        // long as the table.
        const QStringList* sent;
        size_t whole;  // splicers that got the whole stream
        std::vector<qsizetype> partial;  // transfers the others took
    };
    // "@write=5:50:ENODEV" lets five transfers through and fails the 50 after them. The first of
    // the five is the header, so the splicer took 4 blocks: the line says "after 4 of 401 blocks"
    // while `partial` is 5. "@write=2:3" fails three attempts after two transfers, which the
    // summary counts as 3 retries; the stream is still whole.
    const Case cases[] = {
        {"three", {}, {u"TARVEL_SIM_DEVICES="_s + three}, 0, u"001:002  done\n001:003  done\n001:004  done\n"_s,
            &stream, 3, {}},
        {"three in firmware mode", {u"--mode"_s, u"firmware"_s}, {u"TARVEL_SIM_DEVICES="_s + three}, 0,
            u"001:002  done\n001:003  done\n001:004  done\n"_s, &firmware, 3, {}},
        {"the second is unplugged after 5 transfers", {},
            {u"TARVEL_SIM_DEVICES=4711:2221,4711:2221@write=5:50:ENODEV,4711:2221"_s}, 1,
            u"001:002  done\n001:003  failed after 4 of 401 blocks: "_s + gone
                + u"\n  it holds an incomplete update: run the update again\n001:004  done\n"_s,
            &stream, 2, {5}},
        {"two buses, one splicer held by another program", {},
            {u"TARVEL_SIM_DEVICES=4711:2221;4711:2221@claim=EBUSY,4711:2221"_s}, 1,
            u"001:002  done\n002:002  failed: busy: another program holds its interface\n002:003  done\n"_s, &stream, 2,
            {}},
        {"none usable", {}, {u"TARVEL_SIM_DEVICES=4711:2221@claim=EACCES,4711:2221!"_s}, 1,
            u"001:002  failed: no permission: "_s + kPermissionHint
                + u"\n001:003  failed: cannot open: usb_open: Input/output error\n"_s,
            &stream, 0, {}},
        {"every close fails after the whole stream", {},
            {u"TARVEL_SIM_DEVICES=4711:2221,4711:2221"_s, u"TARVEL_SIM_FAIL=close"_s}, 0,
            u"001:002  done (warning: the splicer took the whole update, but closing it failed)\n"
            "001:003  done (warning: the splicer took the whole update, but closing it failed)\n"_s,
            &stream, 2, {}},
        {"listed last first, summed up as list shows them", {},
            {u"TARVEL_SIM_DEVICES=4711:2221,4711:2221;4711:2221"_s, u"TARVEL_SIM_SCAN_ORDER=reverse"_s}, 0,
            u"001:002  done\n001:003  done\n002:002  done\n"_s, &stream, 3, {}},
        {"one needed retries, said as update says them", {}, {u"TARVEL_SIM_DEVICES=4711:2221,4711:2221@write=2:3"_s}, 0,
            u"001:002  done\n001:003  done, 3 retries: check the cable and hub\n"_s, &stream, 2, {}},
        {"none there", {}, {u"TARVEL_SIM_DEVICES="_s}, 1, u""_s, &stream, 0, {}},
        {"waits for the first, then updates all", {u"--wait"_s, u"20"_s},
            {u"TARVEL_SIM_DEVICES=4711:2221,4711:2221"_s, u"TARVEL_SIM_APPEAR_MS=1000"_s}, 0,
            u"001:002  done\n001:003  done\n"_s, &stream, 2, {}},
        {"named by serial where there is one", {},
            {u"TARVEL_SIM_DEVICES=4711:2221@serial=SN-B7,4711:2221,4711:2221@serial=SN-C1@claim=EBUSY"_s}, 1,
            u"SN-B7 (001:002)  done\n001:003  done\nSN-C1 (001:004)  failed: busy: another program holds its "
            "interface\n"_s,
            &stream, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliResult result
            = Cli(QStringList{u"update"_s, u"--all"_s} + c.options + QStringList{update}, c.environment);
        EXPECT_EQ(result.status, c.status) << result.err.toStdString();
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(InterleavedCopies(Writes(), *c.sent, c.whole, c.partial));
        // Each splicer that was updated was opened by exactly one child, after the listing's probe.
        const QStringList opens = TranscriptLines().filter(QRegularExpression(u"^usb_open .* -> ok$"_s));
        // This takes the address out of both forms of a summary line, "001:002  done" and "SN-B7
        // (001:002)  done". A line such as "  it holds an incomplete update" has neither form and
        // gives an empty capture.
        static const QRegularExpression named(u"^(?:.*? \\()?(\\d{3}:\\d{3})\\)?  "_s);
        for (const QString& line : result.out.split(u'\n', Qt::SkipEmptyParts)) {
            const QString address = named.match(line).captured(1);
            if (address.isEmpty())  // a splicer's second line
                continue;
            // A splicer that cannot be opened has no successful opening. One whose claim was
            // refused has that of the probe, and no child is started for it. The others have two,
            // the probe's and their child's, including one that failed during its transfers.
            const qsizetype expected = line.contains(u"failed: cannot open"_s)                  ? 0
                : line.contains(u"failed: busy"_s) || line.contains(u"failed: no permission"_s) ? 1
                                                                                                : 2;
            // The blanks around the address make it match as a whole field of the transcript line.
            EXPECT_EQ(opens.filter(u" "_s + address + u" "_s).size(), expected) << address.toStdString();
        }
    }
    EXPECT_TRUE(Cli({u"update"_s, u"--all"_s, update}, {u"TARVEL_SIM_DEVICES="_s})
                    .err.contains(u"no splicer found: check the cable and `lsusb`"_s));
}

TEST_F(CliBench, UpdateAllHashesOnceAndEachSplicerKeepsItsOwnLine)
{
    const QString update = WriteUpdate(u"all.bin"_s, 5000, 9);  // 79 blocks
    QProcess sha256sum;
    sha256sum.start(u"sha256sum"_s, {update});
    ASSERT_TRUE(sha256sum.waitForFinished(60000));
    const QString sumLine = QString::fromUtf8(sha256sum.readAllStandardOutput());
    // sha256sum prints the sum, then the path. The whole line must open stderr, while the sum
    // alone is counted, so that a second mention in any other form would be found too.
    const QString sum = sumLine.section(u' ', 0, 0);

    const CliResult result = Cli({u"update"_s, u"--all"_s, update},
        {u"TARVEL_SIM_DEVICES=4711:2221,4711:2221@write=3:2,4711:2221@write=5:50:ENODEV"_s});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.startsWith(sumLine)) << result.err.toStdString();
    // Three children that each printed the checksum line would bring the count to four.
    EXPECT_EQ(result.err.count(sum), 1);

    const QByteArray history = Contents(Path(u"state/tarvel/history.jsonl"_s));
    // A newline at the end shows that the last record was written whole.
    ASSERT_TRUE(history.endsWith('\n'));
    QList<QByteArray> lines;
    for (const std::string& job : JobLines(history.toStdString()))
        lines.push_back(QByteArray::fromStdString(job));
    ASSERT_EQ(lines.size(), 3);
    struct Expected {
        const char* result;
        int blocks;
        int retries;
        // QJsonObject gives Undefined for a key that is missing. Expecting Undefined therefore
        // asserts that a job that is done has no "cause" at all; a null would fail.
        QJsonValue cause;
    };
    // "@write=3:2" fails two attempts, so that job has 2 retries and still its 79 blocks.
    // "@write=5:50:ENODEV" passes the header and 4 blocks; the job then fails without a retry,
    // since the splicer is gone.
    std::map<QString, Expected> expected = {{u"001:002"_s, {"done", 79, 0, QJsonValue::Undefined}},
        {u"001:003"_s, {"done", 79, 2, QJsonValue::Undefined}},
        {u"001:004"_s, {"failed", 4, 0, u"error writing: the splicer is gone: it was unplugged or switched off"_s}}};
    // The children end in no fixed order, so a record is looked up by its splicer. The entry is
    // erased at the end of the pass: a second record for the same splicer would fail the lookup,
    // and three passes use up the three entries.
    for (qsizetype k = 0; k < 3; ++k) {
        QJsonParseError error;
        const QJsonObject record = QJsonDocument::fromJson(lines[k], &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << lines[k].toStdString();
        const QString splicer = record[u"splicer"_s].toString();
        SCOPED_TRACE(splicer.toStdString());
        ASSERT_TRUE(expected.contains(splicer));
        const Expected& e = expected[splicer];
        EXPECT_EQ(record[u"job"_s], u"update"_s);
        EXPECT_EQ(record[u"sha256"_s], sum);
        EXPECT_EQ(record[u"bytes"_s], 5000);
        EXPECT_EQ(record[u"result"_s], QLatin1String(e.result));
        EXPECT_EQ(record[u"blocks"_s], e.blocks);
        EXPECT_EQ(record[u"of"_s], 79);
        EXPECT_EQ(record[u"retries"_s], e.retries);
        EXPECT_EQ(record[u"cause"_s], e.cause);
        expected.erase(splicer);
    }

    // A history that none of them can write: the bench says so once.
    QFile(Path(u"not-a-folder"_s)).open(QIODevice::WriteOnly);
    // A regular file stands where XDG_STATE_HOME names a folder, so nothing can be created below
    // it. The updates themselves succeed and the status stays 0: a job missing from the history
    // does not count as a failed update.
    const CliResult lost = Cli({u"update"_s, u"--all"_s, update},
        {u"TARVEL_SIM_DEVICES=4711:2221,4711:2221,4711:2221"_s, u"XDG_STATE_HOME="_s + Path(u"not-a-folder"_s)});
    EXPECT_EQ(lost.status, 0) << lost.err.toStdString();
    EXPECT_EQ(lost.out, u"001:002  done\n001:003  done\n001:004  done\n"_s);
    EXPECT_EQ(lost.err.count(u"tarvel-cli: this job is not in the history: Cannot create"_s), 1)
        << lost.err.toStdString();
}

TEST_F(CliBench, UpdateAllTracesEachSplicerUnderItsAddressAndPrintsEachRecord)
{
    const QString update = WriteUpdate(u"u.bin"_s, 200, 5);  // the header, 3 blocks, 8 bytes, the end block
    // The second splicer's block 1 fails once.
    const CliResult result = Cli({u"update"_s, u"--all"_s, u"-v"_s, u"--json"_s, update},
        {u"TARVEL_SIM_DEVICES=4711:2221,4711:2221@write=2:1"_s, u"TARVEL_SIM_LATENCY_US=1000"_s});
    EXPECT_EQ(result.status, 0) << result.err.toStdString();

    // Each line whole, under its splicer's address: list's look first, then its update's calls.
    const QStringList probe = {
        u"usb_open() = ok"_s, u"usb_claim_interface(0) = 0"_s, u"usb_release_interface(0) = 0"_s, u"usb_close() = 0"_s};
    const QString header = u"usb_bulk_write(ep 0x02, 64 bytes, 500000 ms) = 64"_s;
    // The text stops before the result, so that the lists below can add a success or an error.
    // Full blocks have a tenth of the time that the header, the rest and the end block get: 50000
    // ms against 500000 ms.
    const QString block = u"usb_bulk_write(ep 0x02, 64 bytes, 50000 ms) = "_s;
    // In the trace the end block has the same size and timeout as the header, which is why
    // `header` stands in this list again.
    const QStringList end = {u"usb_bulk_write(ep 0x02, 8 bytes, 500000 ms) = 8"_s, header,
        u"usb_release_interface(0) = 0"_s, u"usb_close() = 0"_s};
    // An update's opening selects the configuration before it claims the interface; the probe of
    // the listing leaves the configuration alone.
    const QStringList opened
        = {u"usb_open() = ok"_s, u"usb_set_configuration(1) = 0"_s, u"usb_claim_interface(0) = 0"_s};
    const QStringList clean
        = probe + opened + QStringList{header, block + u"64"_s, block + u"64"_s, block + u"64"_s} + end;
    // The failed attempt is traced with its error and the same block follows again, so this list
    // is one line longer than `clean`.
    const QStringList retried = probe + opened
        + QStringList{header, block + u"64"_s, block + u"-5 EIO (Input/output error)"_s, block + u"64"_s,
            block + u"64"_s}
        + end;
    std::map<QString, QStringList> calls;
    QStringList others;
    // The pattern is anchored at both ends. If the output of one child broke into a line of the
    // other, the pieces would not match or would give a damaged call, and the comparisons below
    // would fail.
    static const QRegularExpression traced(u"^(\\d{3}:\\d{3})  (usb_[a-z_]+\\(.*\\) = .*)$"_s);
    for (const QString& line : result.err.split(u'\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = traced.match(line);
        if (match.hasMatch())
            calls[match.captured(1)] << match.captured(2);
        else
            others << line;
    }
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[u"001:002"_s], clean);
    EXPECT_EQ(calls[u"001:003"_s], retried);
    // Each child says under its address that it holds no sleep lock (the tests' home gives no system
    // bus); with --json the lines per splicer go to stderr, after the checksum.
    const QString sleep = u"  sleep is not held off during this job: no system bus: No such file or directory"_s;
    EXPECT_EQ(others.filter(sleep).size(), 2);
    EXPECT_TRUE(others.contains(u"001:002"_s + sleep) && others.contains(u"001:003"_s + sleep))
        << others.join(u'\n').toStdString();
    // With the sleep lines gone, the first line left is the checksum, which mid(1) passes over.
    // What follows must be exactly the two outcomes, in the order of list.
    others.removeIf([&](const QString& line) { return line.endsWith(sleep); });
    EXPECT_EQ(others.mid(1), (QStringList{u"001:002  done"_s, u"001:003  done, 1 retry"_s}));

    // stdout holds the records, in list's order, as history --json prints them.
    const QList<QByteArray> records = result.out.toUtf8().split('\n');
    // Two records that each end in a newline split into three parts, the last one empty. A missing
    // newline or an extra record would change that number.
    ASSERT_EQ(records.size(), 3) << result.out.toStdString();
    EXPECT_TRUE(records.back().isEmpty());
    const std::pair<const char*, int> expected[] = {{"001:002", 0}, {"001:003", 1}};
    for (size_t k = 0; k < 2; ++k) {
        QJsonParseError error;
        const QJsonObject record = QJsonDocument::fromJson(records[qsizetype(k)], &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << records[qsizetype(k)].toStdString();
        EXPECT_EQ(record[u"splicer"_s], QLatin1String(expected[k].first));
        EXPECT_EQ(record[u"result"_s], u"done"_s);
        EXPECT_EQ(record[u"retries"_s], expected[k].second);
        EXPECT_EQ(record[u"blocks"_s], 4);
    }
    // The record on stdout must stand in the history byte for byte, not just with the same values.
    EXPECT_TRUE(Contents(Path(u"state/tarvel/history.jsonl"_s)).contains(records[0]));

    // On a terminal neither -q nor -v draws a progress line; -q leaves the checksum line alone there
    // (update --all's lines per splicer go to stdout).
    for (const QStringList& options : {QStringList{u"-q"_s}, QStringList{u"--all"_s, u"-q"_s}, QStringList{u"-v"_s}}) {
        SCOPED_TRACE(options.join(u' ').toStdString());
        // The bench has two splicers for all three option sets. Without --all the update takes the
        // first and leaves the other alone.
        const std::unique_ptr<TerminalRun> run = OnTerminal(
            QStringList{u"update"_s} + options + QStringList{update}, {u"TARVEL_SIM_DEVICES=4711:2221,4711:2221"_s});
        EXPECT_EQ(run->Wait(), 0);
        const std::string screen = run->Screen();
        // The screen keeps what was drawn and later erased as well, so this finds a progress line
        // that was there for a moment only.
        EXPECT_EQ(screen.find(" of 4 blocks"), std::string::npos) << screen;
        // The checksum line and, without --all, the outcome line.
        if (options.contains(u"-q"_s))
            EXPECT_EQ(std::count(screen.begin(), screen.end(), '\n'), options.contains(u"--all"_s) ? 1 : 2) << screen;
    }
}

TEST_F(CliBench, UpdateAllUsageErrors)
{
    const QString update = WriteUpdate(u"u.bin"_s, 100, 4);
    // The temporary QFile creates the file and closes it at the end of the statement, which leaves
    // it with a length of 0.
    QFile(Path(u"empty.bin"_s)).open(QIODevice::WriteOnly);
    struct Case {
        QStringList arguments;
        QString err;
    };
    const Case cases[] = {
        {{u"--device"_s, u"1:2"_s, update}, u"--all updates every splicer; it takes no --device"_s},
        {{u"--serial"_s, u"SN-B7"_s, update}, u"--all updates every splicer; it takes no --serial"_s},
        {{u"--port"_s, u"1-1"_s, update}, u"--all updates every splicer; it takes no --port"_s},
        {{u"--mode"_s, u"7"_s, update}, u"unknown mode '7'"_s},
        {{u"--wait"_s, u"soon"_s, update}, u"--wait takes seconds"_s},
        {{Path(u"missing.bin"_s)}, u"No such file or directory"_s},
        {{Path(u"empty.bin"_s)}, u"is empty: nothing was sent"_s},
        {{}, u"update takes one FILE"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        // No bench is given, so the simulator's default splicer is there and could be opened. That
        // it was neither opened nor written to is therefore the result of the refusal, not of an
        // empty bench.
        const CliResult result = Cli(QStringList{u"update"_s, u"--all"_s} + c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(result.err.contains(c.err)) << result.err.toStdString();
        EXPECT_TRUE(Writes().isEmpty());
        EXPECT_TRUE(TranscriptLines().filter(u"usb_open"_s).isEmpty());
    }
}

TEST_F(CliBench, UpdateAllPassesStopSignalsToEveryChild)
{
    const QString update = WriteUpdate(u"long.bin"_s, 1 << 20, 5);
    const std::pair<int, QString> signalNames[]
        = {{SIGINT, u"SIGINT"_s}, {SIGTERM, u"SIGTERM"_s}, {SIGHUP, u"SIGHUP"_s}};
    for (const auto& [signal, name] : signalNames) {
        SCOPED_TRACE(name.toStdString());
        QFile::remove(Transcript());
        QProcess process;
        StartUpdateAll(process, u"4711:2221,4711:2221,4711:2221"_s, update);
        ASSERT_TRUE(process.waitForStarted());
        // The first loop waits for six successful claims, the probe's and the child's for each of
        // three splicers. With fewer, the signal could come while the parent is still listing or
        // before a child holds its splicer. The 30 s are shared by both loops.
        QElapsedTimer timer;
        timer.start();
        // All three children are well into their transfers.
        while (TranscriptLines().filter(u"usb_claim_interface 0 -> 0"_s).size() < 6 && !timer.hasExpired(30000))
            QThread::msleep(20);
        while (Writes().size() < 300 && !timer.hasExpired(30000))
            QThread::msleep(20);
        ::kill(pid_t(process.processId()), signal);
        ASSERT_TRUE(process.waitForFinished(30000));
        // That is 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP: the parent reports the
        // signal it was sent, not a plain failure.
        EXPECT_EQ(process.exitCode(), 128 + signal);
        const QStringList summary = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        ASSERT_EQ(summary.size(), 3);
        // A stopped splicer is called stopped, in its own child's words, with the blocks it took.
        for (const QString& line : summary)
            EXPECT_TRUE(
                QRegularExpression(u"^\\d{3}:\\d{3}  stopped by "_s + name + u": \\d+ of 16384 blocks were sent"_s)
                    .match(line)
                    .hasMatch())
                << line.toStdString();
        // 16386 is the header, the 16384 blocks of 1 MiB and the end block. Three children that
        // ran to their end would have made 49158 writes.
        EXPECT_LT(Writes().size(), 3 * 16386);  // every child stopped long before its end
        // Each child stops as a single update does: before its next attempt, the device closed.
        const QString stopped = u"stopped by "_s + name + u": "_s;
        for (const QString& line : summary) {
            EXPECT_TRUE(line.contains(stopped)) << line.toStdString();
            EXPECT_TRUE(line.contains(u"so the splicer holds an incomplete update; it is released and closed"_s))
                << line.toStdString();
        }
        // Three closes belong to the probes and three to the children, so no child left its
        // splicer open when it stopped.
        EXPECT_EQ(TranscriptLines().filter(u"usb_close -> 0"_s).size(), 6);
    }
}

TEST_F(CliBench, UpdateAllReadsAPipeOrAFifoOnceAndNoChildOpensIt)
{
    const QString update = WriteUpdate(u"u.bin"_s, 64 * 40 + 5, 6);
    const QStringList stream = ReferenceStream({}, update);
    const QByteArray bytes = Contents(update);
    ASSERT_FALSE(bytes.isEmpty());
    const QString fifo = Path(u"fifo"_s);
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    struct Case {
        QString file;
        bool throughFifo;  // else on the standard input, a pipe
    };
    // What a pipe or a FIFO holds can be read once. A child that opened the name again would find
    // nothing or wait for a writer, so the bytes have to reach the children from the parent.
    const Case cases[] = {{u"-"_s, false}, {u"/dev/stdin"_s, false}, {fifo, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        QFile::remove(Transcript());
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"LD_PRELOAD"_s, QStringLiteral(TARVEL_SIM_LIBRARY));
        env.insert(u"TARVEL_SIM_TRANSCRIPT"_s, Transcript());
        env.insert(u"TARVEL_SIM_DEVICES"_s, u"4711:2221,4711:2221"_s);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TARVEL_CLI), {u"update"_s, u"--all"_s, c.file});
        ASSERT_TRUE(process.waitForStarted());
        if (c.throughFifo) {
            // The FIFO takes a writer once a reader has opened it.
            int writer = -1;
            QElapsedTimer timer;
            timer.start();
            // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO while it has no reader,
            // so this polls until tarvel-cli has opened it. A blocking open would hang the test if
            // that did not happen.
            while ((writer = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK)) < 0
                && !timer.hasExpired(60000))
                QThread::msleep(20);
            ASSERT_GE(writer, 0);
            ::fcntl(writer, F_SETFL, 0);
            // The flag was cleared before, so the write may block, but 64 * 40 + 5 = 2565 bytes
            // fit into a pipe's buffer and go in one call. The close after it gives the reader its
            // end of file.
            EXPECT_EQ(::write(writer, bytes.constData(), size_t(bytes.size())), bytes.size());
            ::close(writer);
        } else {
            process.write(bytes);
            // The parent reads its input to the end before it updates. Without this close it would
            // go on waiting for more bytes.
            process.closeWriteChannel();
        }
        // A failure here must not leave the test: the steps below let go a process that waits at
        // the FIFO and kill a parent that hangs.
        EXPECT_TRUE(process.waitForFinished(60000));
        if (c.throughFifo) {
            // No child waits for the FIFO: it has no reader. (A writer that finds one lets it go.)
            const int writer = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
            EXPECT_EQ(writer, -1);
            if (writer >= 0)
                ::close(writer);
            else
                EXPECT_EQ(errno, ENXIO);
        }
        // This does nothing to a process that has ended. It has to come after the look at the
        // FIFO, because killing the process could remove the very reader that the look is meant to
        // find.
        process.kill();
        process.waitForFinished();
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        EXPECT_EQ(process.readAllStandardOutput().toStdString(), "001:002  done\n001:003  done\n");
        EXPECT_TRUE(InterleavedCopies(Writes(), stream, 2));
    }
}

TEST_F(CliBench, UpdateAllSendsTheBytesItCheckedThoughTheFileChangesAfterwards)
{
    const QString update = WriteUpdate(u"u.bin"_s, 64 * 30 + 1, 7);
    const QStringList stream = ReferenceStream({}, update);
    const QByteArray checked = Contents(update);
    ASSERT_FALSE(checked.isEmpty());
    // The parent reads the file, then waits for the splicers to appear; meanwhile, while it is
    // stopped, the file changes. A machine too slow to stop it before the splicers appear gets a
    // longer wait.
    for (int appearMs = 2000;; appearMs *= 4) {
        // The delays tried are 2, 8, 32 and 128 s; the next would be 512 s and ends the test as
        // failed. They stay below the 600 s of --wait, so the wait itself does not run out.
        ASSERT_LT(appearMs, 200000) << "the parent was never stopped before it listed the splicers";
        // A round that did not count has left the changed file behind. Seed 7 and the same length
        // restore the bytes from which `stream` was made.
        WriteUpdate(u"u.bin"_s, size_t(checked.size()), 7);
        const std::unique_ptr<TerminalRun> run = OnTerminal({u"update"_s, u"--all"_s, u"--wait"_s, u"600"_s, update},
            {u"TARVEL_SIM_DEVICES=4711:2221,4711:2221"_s, u"TARVEL_SIM_APPEAR_MS="_s + QString::number(appearMs)});
        // The parent reads the file before it looks for splicers, so its first scan is the sign
        // that the bytes have been taken.
        ASSERT_TRUE(run->WaitFor([&] { return !TranscriptLines().filter(u"usb_find_devices"_s).isEmpty(); }));
        ::kill(run->Pid(), SIGSTOP);
        // If no splicer has been opened at this point, the change below comes before the listing
        // and before any child starts. Otherwise the children may have started with the old file,
        // the round proves nothing, and it is repeated with a longer delay.
        const bool beforeListing = TranscriptLines().filter(u"usb_open"_s).isEmpty();
        // The length stays the same and the seed differs, so a look at the file's size would not
        // notice the change; the bytes sent would.
        const QString changed = WriteUpdate(u"u.bin"_s, size_t(checked.size()), 8);
        ::kill(run->Pid(), SIGCONT);
        // A round that does not count is also run to its end, so that it cannot write to the
        // transcript and the output file of the next one.
        ASSERT_EQ(run->Wait(), 0) << run->Screen();
        if (!beforeListing)
            continue;
        EXPECT_EQ(Out().toStdString(), "001:002  done\n001:003  done\n");
        EXPECT_TRUE(InterleavedCopies(Writes(), stream, 2));
        break;
    }
}

// The drawn line of one splicer, as a terminal shows it. Qt's engine: std::regex took a third of
// this file's compile time.
bool Shows(const std::string& screen, const std::string& pattern)
{
    // The pattern may match anywhere in the screen's text unless it is anchored. A pattern with a
    // syntax error matches nothing, so a test that expects false would pass with it.
    return QRegularExpression(QString::fromStdString(pattern)).match(QString::fromStdString(screen)).hasMatch();
}

TEST_F(CliBench, UpdateAllShowsEachSplicersRealCountAndAFailureAtOnce)
{
    const QString update = WriteUpdate(u"u.bin"_s, 64 * 200, 9);
    // The first splicer takes 4 blocks, then its next transfer hangs (each attempt its 50 s); the
    // second takes 2 blocks, then is gone.
    const std::unique_ptr<TerminalRun> run = OnTerminal({u"update"_s, u"--all"_s, update},
        {u"TARVEL_SIM_DEVICES=4711:2221@write=5:50:hang,4711:2221@write=3:50:ENODEV"_s});
    // One drawing shows both: the first still at its 4 blocks, the second failed.
    EXPECT_TRUE(run->WaitFor([&] {
        // The pattern spans the line break, so the failure must stand directly below the first
        // splicer's line, as in one drawing. 4 of 200 blocks are 2 %. The second alternative
        // allows for the text that replaces the count while the splicer does not answer.
        return Shows(run->Screen(),
            "001:002  program update  (\\[[#.]+\\]  2 %  4 of 200 blocks|waiting for the splicer to answer block 5 "
            "of 200)[^\n]*\n\r*001:003  failed");
    })) << run->Screen();
    // The failure was shown while the other update still ran, not in the summary at the end.
    EXPECT_TRUE(run->Running());
    ::kill(run->Pid(), SIGINT);
    // The first signal leaves the hanging attempt its time, and the second ends the run without
    // it. Waiting for "stopping" keeps them apart: two pending signals of the same number become
    // one, and the run would go on.
    ASSERT_TRUE(run->WaitFor([&] { return run->Screen().find("001:002  stopping") != std::string::npos; }))
        << run->Screen();
    ::kill(run->Pid(), SIGINT);
    EXPECT_EQ(run->Wait(), 130);
    // Three transfers went through to the second splicer, the header and 2 blocks, so its line
    // says "after 2 of 200 blocks". The first line is the stopped splicer's and is left out of the
    // comparison.
    const QStringList summary = Out().split(u'\n', Qt::SkipEmptyParts);
    // The one that failed says where, as update does, and what now.
    EXPECT_EQ(summary.mid(1),
        (QStringList{u"001:003  failed after 2 of 200 blocks: error writing: the splicer is gone: it was unplugged or "
                     u"switched off"_s,
            u"  it holds an incomplete update: run the update again"_s}))
        << Out().toStdString();
}

// A child that SIGSTOP holds cannot take a stop: the second one wakes it to take it, so that
// update --all ends however its children were left.
TEST_F(CliBench, UpdateAllEndsAtTheSecondStopThoughAChildIsHeldStopped)
{
    QProcess process;
    const QStringList started = StartTwoChildrenWellUnderWay(process);
    ASSERT_EQ(started.size(), 2);
    const pid_t parent = pid_t(process.processId());
    ASSERT_EQ(::kill(pid_t(started[0].toInt()), SIGSTOP), 0);
    ::kill(parent, SIGINT);
    // The child that runs takes the first stop and ends; the held one cannot.
    ASSERT_EQ(WaitForOneChildLeft(process), QStringList{started[0]});
    ::kill(parent, SIGINT);
    const bool ended = process.waitForFinished(30000);
    if (!ended)  // no child is left held when the test fails
        ::kill(pid_t(started[0].toInt()), SIGKILL);
    ASSERT_TRUE(ended) << "update --all did not end at the second stop";
    EXPECT_EQ(process.exitCode(), 130);
    const QStringList summary = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(summary.size(), 2);
    // The child that was held must get the same kind of line as the one that ran, one that names
    // the signal it was stopped by.
    for (const QString& line : summary)
        EXPECT_TRUE(line.contains(u"  stopped by SIGINT: "_s)) << line.toStdString();
}

TEST_F(CliBench, AStopsAnswerStartsOnALineOfItsOwnUnderTheProgressLine)
{
    // The fifth block hangs, so the answer comes while the progress line stands unended.
    const QString update = WriteUpdate(u"u.bin"_s, 64 * 20, 10);
    // Five transfers pass, the header and 4 blocks, and the sixth hangs once. TARVEL_SIM_FAIL does
    // this on the default bench, without a list of devices.
    const std::unique_ptr<TerminalRun> run
        = OnTerminal({u"update"_s, update}, {u"TARVEL_SIM_FAIL=write:5:1:hang=60000"_s});
    ASSERT_TRUE(run->WaitFor([&] { return !TranscriptLines().filter(u"hanging usb_bulk_write"_s).isEmpty(); }))
        << run->Screen();
    // The hang shows in the transcript, the progress line on the screen, and one can come before
    // the other. Both are awaited before the signal, or the answer might come with no progress
    // line above it.
    ASSERT_TRUE(run->WaitFor([&] { return run->Screen().find(" blocks") != std::string::npos; })) << run->Screen();
    ::kill(run->Pid(), SIGINT);
    const std::string answer = "tarvel-cli: stopping when the current transfer attempt ends";
    ASSERT_TRUE(run->WaitFor([&] { return run->Screen().find(answer) != std::string::npos; })) << run->Screen();
    const size_t at = run->Screen().find(answer);
    // An answer at position 0 would have nothing before it, and `at - 1` would wrap around to a
    // huge index.
    ASSERT_GT(at, 0u);
    EXPECT_EQ(run->Screen()[at - 1], '\n') << run->Screen();
    ::kill(run->Pid(), SIGINT);
    EXPECT_EQ(run->Wait(), 130);
}

// While the splicer keeps an attempt waiting, the terminal's line says so as the window's does, and
// after a stop signal how long that attempt can still take.
TEST_F(CliBench, TheProgressLineSaysTheWaitAndHowLongTheStopCanTake)
{
    const QString update = WriteUpdate(u"u.bin"_s, 64 * 20, 10);
    const std::unique_ptr<TerminalRun> run
        = OnTerminal({u"update"_s, update}, {u"TARVEL_SIM_FAIL=write:5:1:hang=60000"_s, u"COLUMNS=200"_s});
    // A carriage return starts each redraw of the line. The bar is optional because the waiting
    // text may stand with or without it, and COLUMNS=200 leaves the room for the full sentence.
    const std::string line = "\r001:002  program update  (\\[[#.]+\\]  )?";
    ASSERT_TRUE(run->WaitFor([&] {
        // The limit of 0:50 is the 50000 ms that one attempt at a full block gets. The erase
        // sequence directly after the text shows that the line ends there.
        return Shows(run->Screen(),
            line + "waiting for the splicer to answer block 5 of 20: 0:0\\d so far, up to 0:50 per attempt\x1b\\[K");
    })) << run->Screen();
    ::kill(run->Pid(), SIGINT);
    ASSERT_TRUE(run->WaitFor([&] {
        // Part of the attempt's 50 s has passed by now, so the time left has to be below 0:50,
        // which the class [0-4] demands.
        return Shows(run->Screen(), line + "stopping: the splicer has up to 0:[0-4]\\d to answer this attempt\x1b\\[K");
    })) << run->Screen();
    ::kill(run->Pid(), SIGINT);
    EXPECT_EQ(run->Wait(), 130);
}

// On a terminal the progress line is cleared before the texts after it: the line that says the
// total, or that the splicer was closed, shows nothing of it, and no line is left showing it.
TEST_F(CliBench, TheProgressLineLeavesNothingOnTheLinesAfterIt)
{
    // 64 * 300 + 5 = 19205 bytes, the total in the text after the transfer, make 300 full blocks
    // and one of 5 bytes, hence 301.
    const QString update = WriteUpdate(u"u.bin"_s, 64 * 300 + 5, 11);
    struct Case {
        QStringList arguments;
        std::string drawn;  // the progress line's last count
        std::string after;  // the first text after the transfer
    };
    const Case cases[] = {
        {{u"update"_s, update}, "100 %  301 of 301 blocks", " total number is 19205"},
        {{u"read-frame"_s, Path(u"f.bin"_s)}, "100 %  4800 of 4800 blocks", "Close Success!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.first().toStdString());
        const std::unique_ptr<TerminalRun> run = OnTerminal(c.arguments, {u"COLUMNS=200"_s});
        ASSERT_EQ(run->Wait(), 0) << run->Screen();
        // The raw screen still holds what was erased later, so the last count must be found in it.
        // ShownLines gives what is left to see, and there the same count must be gone.
        EXPECT_NE(run->Screen().find(c.drawn), std::string::npos) << run->Screen();
        const std::vector<std::string> lines = ShownLines(run->Screen());
        const auto after = std::find_if(lines.begin(), lines.end(),
            [&](const std::string& line) { return line.find(c.after) != std::string::npos; });
        ASSERT_NE(after, lines.end()) << run->Screen();
        // The search above accepts a line that merely contains the text. Being equal to it rules
        // out a rest of the longer progress line before or after it.
        EXPECT_EQ(*after, c.after);
        for (const std::string& line : lines)
            EXPECT_FALSE(Shows(line, " of \\d+ blocks")) << line;
    }
}

// Each child's last count reaches update --all, which draws every splicer's line at its end before
// it sums up.
TEST_F(CliBench, UpdateAllDrawsEachSplicersLineToItsEnd)
{
    const QString update = WriteUpdate(u"u.bin"_s, 64 * 300 + 5, 12);
    const std::unique_ptr<TerminalRun> run = OnTerminal({u"update"_s, u"--all"_s, update},
        {u"TARVEL_SIM_DEVICES=4711:2221,4711:2221@serial=SN-B7,4711:2221"_s, u"COLUMNS=200"_s});
    ASSERT_EQ(run->Wait(), 0) << run->Screen();
    const std::string& screen = run->Screen();
    // Each line names its splicer as every line does: by its serial where it has one.
    for (const std::string name : {"001:002", "SN-B7 (001:003)", "001:004"}) {
        SCOPED_TRACE(name);
        // The last carriage return followed by this name starts the final drawing of the splicer's
        // line; the earlier drawings show lower counts.
        const size_t last = screen.rfind("\r" + name + "  ");
        ASSERT_NE(last, std::string::npos) << screen;
        // `last` is the position of the carriage return, which the cut leaves out, and the erase
        // sequence ends the drawn text. For a return at 10 and the sequence at 50 this takes the
        // 39 characters from 11 to 49.
        const std::string drawn = screen.substr(last + 1, screen.find("\033[K", last) - last - 1);
        EXPECT_TRUE(drawn.starts_with(name + "  program update  [")) << drawn;
        // Thirty # and no dot mean a full bar, so the child's last count was drawn and not lost
        // when the child ended.
        EXPECT_TRUE(Shows(drawn, "  \\[#{30}\\]  100 %  301 of 301 blocks")) << drawn;
    }
    EXPECT_EQ(Out().toStdString(), "001:002  done\nSN-B7 (001:003)  done\n001:004  done\n");
}

TEST_F(CliBench, UpdateAllAnswersTheFirstStopAtOnceWhileASplicerHangs)
{
    const QString update = WriteUpdate(u"u.bin"_s, 64 * 200, 10);
    const std::unique_ptr<TerminalRun> run = OnTerminal(
        {u"update"_s, u"--all"_s, update}, {u"TARVEL_SIM_DEVICES=4711:2221,4711:2221@write=5:3:hang@serial=SN-H"_s});
    ASSERT_TRUE(run->WaitFor([&] { return !TranscriptLines().filter(u"hanging usb_bulk_write"_s).isEmpty(); }))
        << run->Screen();
    ::kill(run->Pid(), SIGINT);
    const std::string said
        = "tarvel-cli: SN-H (001:003)  stopping when the current transfer attempt ends, which can take up "
          "to 50 s; no retry follows.";
    ASSERT_TRUE(run->WaitFor([&] { return run->Screen().find(said) != std::string::npos; })) << run->Screen();
    // Said while the attempt still hangs: not when it ends.
    EXPECT_TRUE(run->Running());
    // -110 is ETIMEDOUT, the result with which a hanging attempt ends. None in the transcript
    // means that the answer came during the attempt.
    EXPECT_TRUE(TranscriptLines().filter(QRegularExpression(u"^usb_bulk_write .* -> -110 "_s)).isEmpty());
    // A second signal ends every update at once.
    ::kill(run->Pid(), SIGINT);
    EXPECT_EQ(run->Wait(), 130);
    EXPECT_TRUE(Out().contains(
        u"SN-H (001:003)  stopped by SIGINT: quitting at once: SN-H (001:003) holds an incomplete update: update it "
        u"again; the kernel releases the splicer's interface as the process ends\n"_s))
        << Out().toStdString();
    // "write=5:3:hang" would make three attempts in a row hang. One hanging line shows that no
    // retry was begun after the stop.
    EXPECT_EQ(TranscriptLines().filter(u"hanging usb_bulk_write"_s).size(), 1);
}

}  // namespace

// A child killed in its job (SIGKILL: nothing of it runs on) leaves its begun line; the parent keeps
// the job's last line for it, interrupted by that signal, and the history says so.
TEST_F(CliBench, UpdateAllKeepsTheRecordOfAChildKilledInItsJob)
{
    QProcess process;
    const QStringList started = StartTwoChildrenWellUnderWay(process);
    ASSERT_EQ(started.size(), 2);
    ASSERT_EQ(::kill(pid_t(started[0].toInt()), SIGKILL), 0);
    // The parent has to notice the killed child before it gets SIGINT. Otherwise the stop would go
    // to both, and the first splicer might be recorded as stopped instead of ended by signal 9.
    WaitForOneChildLeft(process);
    // The other splicer is stopped by the first Ctrl-C, as a technician would.
    ::kill(pid_t(process.processId()), SIGINT);
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 130);
    const QString summary = QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_TRUE(summary.contains(u"  failed: ended by signal 9 (Killed)\n"_s)) << summary.toStdString();

    std::map<std::string, int> results;
    for (const std::string& line : JobLines(Contents(Path(u"state/tarvel/history.jsonl"_s)).toStdString())) {
        const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        ++results[record[u"result"_s].toString().toStdString()];
        if (record[u"result"_s] == u"interrupted"_s) {
            EXPECT_EQ(record[u"cause"_s], u"ended by signal 9 (Killed)"_s) << line;
            // The record is as complete as one a child writes itself: the size of the whole
            // update, 1048576 bytes, and a checksum of 64 hex digits, though the child ended
            // without a chance to write its last line.
            EXPECT_EQ(record[u"bytes"_s], 1 << 20) << line;
            EXPECT_EQ(record[u"sha256"_s].toString().size(), 64) << line;
        }
    }
    // The map is compared whole, so there is one job for each of the two splicers and none that is
    // done or failed.
    EXPECT_EQ(results, (std::map<std::string, int>{{"interrupted", 1}, {"stopped", 1}}));
}

namespace {

// The history's jobs, each a JSON object, in the order they ended.
std::vector<JsonObject> HistoryJobsIn(const QByteArray& history)
{
    // Lines that do not parse as a flat object are passed over without a word. Callers therefore
    // compare the number of jobs as well, or a damaged record would go unnoticed.
    std::vector<JsonObject> jobs;
    for (const std::string& line : JobLines(history.toStdString()))
        if (std::optional<JsonObject> job = ParseFlatJsonObject(line))
            jobs.push_back(std::move(*job));
    return jobs;
}

// A station works through the splicers plugged in: each once, several at once, a line each as it
// ends, the summary on stderr and the status by the worst of them; every job in the history with
// its serial and port.
TEST_F(CliBench, TheStationUpdatesEachSplicerOnceAndSaysHowEachEnded)
{
    const QString update = WriteUpdate(u"update.bin"_s, 64 * 40 + 3, 11);
    const QStringList stream = ReferenceStream({}, update);
    QFile::remove(Path(u"state/tarvel/history.jsonl"_s));
    struct Case {
        const char* name;
        QString devices;
        QStringList options;
        int status;
        QStringList lines;  // on stdout (stderr under --json), in any order
        QString summary;  // the last lines on stderr
        size_t wholeStreams;
        std::vector<qsizetype> partial;  // transfers of streams cut short
    };
    // A failed update counts towards --count: one done and one failed complete a count of 2. A
    // splicer that could not be used does not: with a count of 1 the two refused ones are left out
    // and S1 fills it. They still turn the status to 1. Five transfers of the failed stream are
    // the header and 4 of its 41 blocks.
    const Case cases[] = {
        {"every splicer done, one without a serial", u"4711:2221@serial=S1,4711:2221@serial=S2,4711:2221"_s,
            {u"--count"_s, u"3"_s}, 0,
            {u"S1 (001:002)  done"_s, u"S2 (001:003)  done"_s,
                u"001:004  has no serial number: each of its plugs counts as a new splicer"_s, u"001:004  done"_s,
                u"S1 (001:002)  updating"_s, u"S2 (001:003)  updating"_s},
            u"tarvel-cli: station: 3 done, 0 failed, 0 running\n"_s, 3, {}},
        {"one unplugged midway", u"4711:2221@serial=S1,4711:2221@serial=S2@write=5:50:ENODEV"_s, {u"--count"_s, u"2"_s},
            1,
            {u"S1 (001:002)  updating"_s, u"S2 (001:003)  updating"_s, u"S1 (001:002)  done"_s,
                u"S2 (001:003)  failed after 4 of 41 blocks: error writing: the splicer is gone: it was unplugged or "
                u"switched off"_s,
                u"  it holds an incomplete update: plug it in again to update it again"_s},
            u"tarvel-cli: station: 1 done, 1 failed, 0 running\n"
            u"  S2 (001:003)  failed after 4 of 41 blocks: error writing: the splicer is gone: it was unplugged or "
            u"switched off\n"
            u"  it holds an incomplete update: plug it in again to update it again\n"_s,
            1, {5}},
        {"one held by another program, one with no right, under --json",
            u"4711:2221@serial=SN-C1@claim=EBUSY,4711:2221@claim=EACCES,4711:2221@serial=S1"_s,
            {u"--count"_s, u"1"_s, u"--json"_s}, 1,
            {u"S1 (001:004)  updating"_s, u"S1 (001:004)  done"_s,
                u"SN-C1 (001:002)  busy: another program holds its interface"_s,
                u"  it is tried again when it is plugged in again or let go"_s,
                u"001:003  no permission: "_s + kPermissionHint},
            u"tarvel-cli: station: 1 done, 0 failed, 0 running, 2 could not be used\n"_s, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The history holds the job of the reference run or of the case before. Either would be
        // counted among the station's jobs below.
        QFile::remove(Path(u"state/tarvel/history.jsonl"_s));
        const CliResult result
            = Cli(QStringList{u"station"_s} + c.options + QStringList{update}, {u"TARVEL_SIM_DEVICES="_s + c.devices});
        EXPECT_EQ(result.status, c.status) << result.err.toStdString();
        // With --json stdout is kept for the records, and the lines for people move to stderr.
        const bool json = c.options.contains(u"--json"_s);
        const QStringList lines = (json ? result.err : result.out).split(u'\n', Qt::SkipEmptyParts);
        // The jobs run at once, so the lines are looked up in any order and others may stand
        // between them. The summary is different: it must be the very end of stderr.
        for (const QString& line : c.lines)
            EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\nin:\n" << lines.join(u'\n').toStdString();
        EXPECT_TRUE(result.err.endsWith(c.summary)) << result.err.toStdString();
        EXPECT_TRUE(InterleavedCopies(Writes(), stream, c.wholeStreams, c.partial));

        const std::vector<JsonObject> jobs = HistoryJobsIn(Contents(Path(u"state/tarvel/history.jsonl"_s)));
        // A job is recorded for each stream that was begun, whole or cut short. A splicer whose
        // claim was refused leaves none.
        EXPECT_EQ(jobs.size(), c.wholeStreams + c.partial.size());
        for (const JsonObject& job : jobs) {
            EXPECT_EQ(job.at("job").text, "update");
            EXPECT_TRUE(job.count("port")) << "each job keeps its splicer's USB port path";
        }
        if (json) {
            const QStringList records = result.out.split(u'\n', Qt::SkipEmptyParts);
            ASSERT_EQ(size_t(records.size()), jobs.size());
            EXPECT_TRUE(records[0].startsWith(u"{\"time\": "_s)) << records[0].toStdString();
            EXPECT_TRUE(records[0].contains(u"\"serial\": \"S1\""_s)) << records[0].toStdString();
        }
    }
}

// What a station cannot work with is refused before any splicer is touched.
TEST_F(CliBench, TheStationRefusesBadInputBeforeTouchingASplicer)
{
    const QString update = WriteUpdate(u"update.bin"_s, 640, 12);
    // A length of 0 gives a file that exists and is empty, which is another case than the missing
    // file below.
    const QString empty = WriteUpdate(u"empty.bin"_s, 0, 13);
    struct Case {
        QStringList arguments;
        QString error;
    };
    const Case cases[] = {
        {{u"station"_s, empty}, u"is empty"_s},
        {{u"station"_s, Path(u"missing.bin"_s)}, u"missing.bin"_s},
        {{u"station"_s, u"--count"_s, u"0"_s, update},
            u"tarvel-cli: --count takes a number of splicers above 0, not '0'\n"_s},
        {{u"station"_s, u"--count"_s, u"two"_s, update}, u"not 'two'"_s},
        {{u"station"_s, u"--mode"_s, u"9"_s, update}, u"unknown mode '9'"_s},
        {{u"station"_s}, u"tarvel-cli: station takes one FILE\n"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        const CliResult result = Cli(c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(result.err.contains(c.error)) << result.err.toStdString();
        // The whole transcript must be empty, which is stricter than no opening and no write: the
        // buses are not even scanned for a refused command.
        EXPECT_TRUE(TranscriptLines().isEmpty()) << TranscriptLines().join(u'\n').toStdString();
    }
}

// The first stop signal takes no new splicer and waits for the running jobs, which end done; the
// second stops them before their next attempt; with nothing running the first ends the station.
TEST_F(CliBench, TheStationsFirstStopWaitsForTheRunningJobsAndTheSecondStopsThem)
{
    // Short enough to end soon after the first signal; so long that no job ends before the second.
    const QString update = WriteUpdate(u"update.bin"_s, 300 * 64, 14);
    // At 1 ms a transfer, the 300 blocks of the short update take about a third of a second, and
    // the 16384 of this one more than 16 s.
    const QString longUpdate = WriteUpdate(u"long.bin"_s, 1 << 20, 15);
    struct Case {
        const char* name;
        QString devices;
        int stops;
        int status;
        QString tally;
        QString result;  // of every job in the history
    };
    // One signal is an orderly end: the jobs finish and the status is 0. Two give 128 + 15 = 143
    // and both jobs count as failed in the tally, though the history calls them stopped. With
    // nothing running the status is 1 because of the splicer that could not be used.
    const Case cases[] = {
        {"one signal: the jobs end", u"4711:2221@serial=S1,4711:2221@serial=S2"_s, 1, 0,
            u"station: 2 done, 0 failed, 0 running"_s, u"done"_s},
        {"two signals: the jobs stop", u"4711:2221@serial=S1,4711:2221@serial=S2"_s, 2, 128 + SIGTERM,
            u"station: 0 done, 2 failed, 0 running"_s, u"stopped"_s},
        {"one signal, nothing running", u"4711:2221@claim=EBUSY"_s, 1, 1,
            u"station: 0 done, 0 failed, 0 running, 1 could not be used"_s, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(Transcript());
        QFile::remove(Path(u"state/tarvel/history.jsonl"_s));
        QProcess process;
        StartOnBench(process, c.devices, {u"station"_s, c.stops == 2 ? longUpdate : update});
        ASSERT_TRUE(process.waitForStarted());
        QElapsedTimer timer;
        timer.start();
        // An empty result marks the case in which no job starts; the other cases have one job for
        // each of their two splicers.
        const qsizetype jobs = c.result.isEmpty() ? 0 : 2;
        // Every job under way, or the refusal said.
        QByteArray out;
        // With jobs this waits until the two have made 40 writes between them and the claims are
        // there; without jobs there is nothing to count, so the line about the busy splicer is the
        // sign that the station has looked.
        while ((jobs ? Writes().size() < 40 || TranscriptLines().filter(u"usb_claim_interface 0 -> 0"_s).size() < jobs
                     : !out.contains("busy"))
            && !timer.hasExpired(30000)) {
            // Nothing else drives the QProcess in this loop, so this call both fetches its output
            // and paces the polling. The parts are gathered in `out`, because reading empties the
            // buffer.
            process.waitForReadyRead(10);
            out += process.readAllStandardOutput();
        }
        ::kill(pid_t(process.processId()), SIGTERM);
        if (c.stops == 2) {
            // The second signal is sent only after the first has been answered. Sent too early, it
            // could merge with a pending one of the same number, and the station would go on
            // waiting for the long jobs. What is read here is gone from `err` below, which needs
            // only the tally printed at the end.
            while (!process.readAllStandardError().contains("no new splicer is taken") && !timer.hasExpired(30000))
                process.waitForReadyRead(100);
            ::kill(pid_t(process.processId()), SIGTERM);
        }
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), c.status);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        EXPECT_TRUE(err.contains(c.tally)) << err.toStdString();
        const std::vector<JsonObject> kept = HistoryJobsIn(Contents(Path(u"state/tarvel/history.jsonl"_s)));
        // The size is checked first, since the loop after it would pass without a look when no job
        // was kept.
        ASSERT_EQ(kept.size(), size_t(jobs));
        for (const JsonObject& job : kept)
            EXPECT_EQ(job.at("result").text, c.result.toStdString());
    }
}

}  // namespace

namespace {

// A terminal shorter than the bench and narrower than its lines: no drawing has more lines than
// the screen has rows, none wider than it, the splicers beyond them summed up on one line, for
// update --all and the station alike; every splicer still gets its line on stdout.
TEST_F(CliBench, ABenchDrawsNoMoreThanTheScreenHolds)
{
    const QString update = WriteUpdate(u"u.bin"_s, 64 * 200, 16);
    // This builds one bus of splicers S1, S2 and so on, with addresses from 001:002 up. Each entry
    // ends in a comma, and the last one is cut off so that no empty device follows.
    const auto bench = [](int splicers) {
        QString devices = u"TARVEL_SIM_DEVICES="_s;
        for (int i = 1; i <= splicers; ++i)
            devices += u"4711:2221@serial=S%1,"_s.arg(i);
        devices.chop(1);
        return devices;
    };
    struct Case {
        QStringList command;
        int splicers;
        int rows;
        int columns;
    };
    const Case cases[] = {
        {{u"update"_s, u"--all"_s, update}, 40, 24, 80},
        {{u"station"_s, u"--count"_s, u"6"_s, update}, 6, 5, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.join(u' ').toStdString());
        // The latency keeps the 200 blocks under way for at least a fifth of a second, so that
        // there is something to redraw. LINES and COLUMNS set the size of the screen that the
        // drawing has to fit.
        const std::unique_ptr<TerminalRun> run = OnTerminal(c.command,
            {bench(c.splicers), u"TARVEL_SIM_LATENCY_US=1000"_s, u"LINES=%1"_s.arg(c.rows),
                u"COLUMNS=%1"_s.arg(c.columns)});
        ASSERT_EQ(run->Wait(), 0) << run->Screen();
        const std::string& screen = run->Screen();
        // Both benches have more splicers than rows, so the line that sums up the rest must have
        // been drawn.
        EXPECT_NE(screen.find("... and "), std::string::npos) << screen;
        // Before a redraw the cursor goes up by the number in this sequence. On 24 rows it can
        // climb at most 23; a larger number would mean that the top of the last drawing had
        // already scrolled away, where it can no longer be overwritten.
        const QRegularExpression up(u"\\x1b\\[(\\d+)A"_s);
        for (auto match = up.globalMatch(QString::fromStdString(screen)); match.hasNext();)
            EXPECT_LT(match.next().captured(1).toInt(), c.rows) << "a drawing of more lines than the screen's rows";
        // Each carriage return may start a drawn line, and the erase sequence after it ends the
        // text. If another return comes first, this one started no drawn line and is passed over.
        for (size_t start = screen.find('\r'); start != std::string::npos; start = screen.find('\r', start + 1)) {
            const size_t end = screen.find("\033[K", start);
            const size_t next = screen.find('\r', start + 1);
            // The difference less 1 leaves out the carriage return itself. The text must stay
            // below the width, so at most 79 characters on 80 columns: a line that filled the row
            // could wrap and throw off the count of rows.
            if (end != std::string::npos && (next == std::string::npos || end < next))
                EXPECT_LT(end - start - 1, size_t(c.columns)) << screen.substr(start + 1, end - start - 1);
        }
        // What stays on the terminal and in its scrollback: the checksum line (and the station's
        // summary), no copy of a drawing.
        const std::vector<std::string> shown = ShownLines(screen);
        // Copies of a drawing pushed into the scrollback would add lines here, and they would hold
        // addresses, which the loop below looks for.
        EXPECT_LE(shown.size(), 3u) << ::testing::PrintToString(shown);
        for (const std::string& line : shown)
            EXPECT_EQ(line.find(" (001:"), std::string::npos) << ::testing::PrintToString(shown);
        const QString first = u"S1 (001:002)  done"_s;
        // Device numbers begin at 2, so splicer n has the address n + 1, filled up to three
        // digits: S40 is 001:041 and S6 is 001:007. Finding the first and the last shows that
        // splicers beyond the screen's rows get their line on stdout too.
        const QString last = u"S%1 (001:%2)  done"_s.arg(c.splicers).arg(c.splicers + 1, 3, 10, QChar(u'0'));
        EXPECT_TRUE(Out().contains(first) && Out().contains(last)) << Out().toStdString();
    }
}

}  // namespace
