// SPDX-License-Identifier: Apache-2.0
// tarvel-cli at the edges a careful user finds: pipes, devices, FIFOs, names that are not UTF-8,
// outputs that are an input, links planted in shared folders. Whole processes run with byte
// arguments (no toolkit in between), the simulated splicer preloaded.

#include "formats/BmpImage.h"
#include "formats/ByteSink.h"
#include "formats/FrameFormat.h"
#include "support/BmpBuilder.h"
#include "support/HistoryJobs.h"
#include "support/TempFolder.h"
#include "support/TerminalRun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What a program that SIGPIPE ended returns to a shell.
constexpr int kReaderGoneStatus = 141;

// Where the program's standard output goes.
enum class Output {
    Pipe,  // read by the test into Result::out
    ClosedPipe,  // a pipe whose reader is gone before the program starts
    Full,  // /dev/full
    File,  // stdout.txt in the test's folder
};

// How one run of tarvel-cli is made: as a shell would start it, SIGPIPE and SIGXFSZ at their defaults.
struct CliRun {
    std::vector<std::string> arguments = {};
    std::string input = {};  // standard input, on a pipe
    Output output = Output::Pipe;
    bool asNobody = false;  // as uid and gid 65534, with no other groups
    bool noFileSize = false;  // a file size limit of 0
    bool progressToClosedPipe = false;  // descriptor 3 is a pipe whose reader is gone
    bool reportToFile = false;  // descriptor 3 is report.txt in the test's folder, a regular file
    bool inputStaysOpen = false;  // the input pipe is not closed before the program ends
    bool transcript = true;  // the simulated splicer records its calls
    std::vector<std::string> environment = {};  // "NAME=VALUE" entries, their bytes as given
    int stopBeforeStart = 0;  // a stop signal that waits, held, when the program starts
};

// A started program and the test's ends of its pipes.
struct Started {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
};

struct Result {
    int status = -1;  // the exit status, or 128 + the signal that ended the program
    bool signalled = false;
    std::string err;
    std::string out;
};

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

// A pipe whose reader is gone: its writer gets EPIPE from the first byte on.
int ReaderlessPipe()
{
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    return ends[1];
}

// Reads a FIFO as another program would: opened before the test's command runs, read in a thread
// until `limit` bytes, the end of the writing, or Stop(); then closed.
class FifoReader {
public:
    void Start(const fs::path& fifo, size_t limit)
    {
        m_fifo = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(m_fifo, 0);
        ASSERT_EQ(::pipe2(m_quit, O_CLOEXEC), 0);
        m_bytes = 0;
        m_thread = std::thread([this, limit] {
            char buffer[4096];
            while (m_bytes < limit) {
                pollfd fds[2] = {{m_fifo, POLLIN, 0}, {m_quit[0], POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
                    break;
                const ssize_t got = ::read(m_fifo, buffer, std::min(sizeof buffer, limit - m_bytes));
                if (got < 0 && errno == EAGAIN)
                    continue;  // no writer yet: a FIFO opened without blocking reads nothing
                if (got <= 0)
                    break;
                m_bytes += static_cast<size_t>(got);
            }
            ::close(m_fifo);
        });
    }
    // The bytes it read.
    size_t Stop()
    {
        if (!m_thread.joinable())
            return 0;
        (void)!::write(m_quit[1], "q", 1);
        m_thread.join();
        ::close(m_quit[0]);
        ::close(m_quit[1]);
        return m_bytes;
    }
    ~FifoReader() { Stop(); }

private:
    int m_fifo = -1;
    int m_quit[2] = {-1, -1};
    std::atomic<size_t> m_bytes = 0;
    std::thread m_thread;
};

class CliEdgeTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        std::signal(SIGPIPE, SIG_IGN);
    }

    // Runs tarvel-cli with `arguments` as bytes, `input` on a pipe as its standard input.
    Result Cli(const std::vector<std::string>& arguments, const std::string& input = {}) const
    {
        return Cli(CliRun{.arguments = arguments, .input = input});
    }

    Result Cli(const CliRun& run) const { return Finish(Start(run), run); }

    // Starts tarvel-cli as `run` says; Finish feeds it and collects what it said and how it ended.
    Started Start(const CliRun& run) const
    {
        int in[2];
        int out[2] = {-1, -1};
        int err[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        int stdoutFd = -1;
        switch (run.output) {
        case Output::Pipe:
            EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
            stdoutFd = out[1];
            break;
        case Output::ClosedPipe:
            stdoutFd = ReaderlessPipe();
            break;
        case Output::Full:
            stdoutFd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
            break;
        case Output::File:
            stdoutFd = ::open(Path("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            break;
        }
        const int progressFd = run.progressToClosedPipe ? ReaderlessPipe()
            : run.reportToFile ? ::open(Path("report.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                               : -1;
        const std::string transcript = Path("transcript.txt").string();
        std::vector<std::string> command;
        if (run.asNobody)
            command = {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
        command.emplace_back(TARVEL_CLI);
        command.insert(command.end(), run.arguments.begin(), run.arguments.end());
        std::vector<char*> argv;
        for (std::string& word : command)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        // Made before the fork: the child of a process with threads may only make system calls.
        // The jobs' history goes into the test's folder, never into the home of whoever runs it.
        std::vector<std::string> environment
            = {std::string("LD_PRELOAD=") + TARVEL_SIM_LIBRARY, "XDG_STATE_HOME=" + Path("state").string()};
        if (run.transcript)
            environment.push_back("TARVEL_SIM_TRANSCRIPT=" + transcript);
        environment.insert(environment.end(), run.environment.begin(), run.environment.end());
        for (char** entry = environ; *entry; ++entry)
            if (!std::string_view(*entry).starts_with("LD_PRELOAD=")
                && !std::string_view(*entry).starts_with("TARVEL_SIM_TRANSCRIPT=")
                && !std::string_view(*entry).starts_with("XDG_STATE_HOME="))
                environment.emplace_back(*entry);
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        const pid_t child = ::fork();
        if (child == 0) {
            if (::chdir(m_dir.c_str()) != 0)
                ::_exit(127);
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(stdoutFd, STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            if (progressFd >= 0)
                ::dup2(progressFd, 3);
            std::signal(SIGPIPE, SIG_DFL);
            std::signal(SIGXFSZ, SIG_DFL);
            if (run.noFileSize) {
                const rlimit none{0, RLIM_INFINITY};
                ::setrlimit(RLIMIT_FSIZE, &none);
            }
            if (run.stopBeforeStart) {
                // Held and pending: both stay so across exec.
                sigset_t held;
                sigemptyset(&held);
                sigaddset(&held, run.stopBeforeStart);
                ::sigprocmask(SIG_BLOCK, &held, nullptr);
                ::raise(run.stopBeforeStart);
            }
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        for (const int fd : {in[0], stdoutFd, err[1], progressFd})
            if (fd >= 0)
                ::close(fd);
        return {child, in[1], out[0], err[0]};
    }

    static Result Finish(const Started& started, const CliRun& run)
    {
        const int inFd = started.in;
        std::thread feeder([inFd, &run] {
            for (size_t done = 0; done < run.input.size();) {
                const ssize_t written = ::write(inFd, run.input.data() + done, run.input.size() - done);
                if (written <= 0)
                    break;
                done += static_cast<size_t>(written);
            }
            if (!run.inputStaysOpen)
                ::close(inFd);
        });
        Result result;
        std::thread outReader([&result, fd = started.out] {
            if (fd >= 0)
                result.out = ReadAll(fd);
        });
        std::thread errReader([&result, fd = started.err] { result.err = ReadAll(fd); });
        feeder.join();
        int status = 0;
        // A guard, not a measure: a program that never ends fails the test instead of holding it.
        for (int waited = 0; ::waitpid(started.pid, &status, WNOHANG) == 0; ++waited) {
            if (waited == 2400) {
                ADD_FAILURE() << "tarvel-cli did not end within two minutes; killed";
                ::kill(started.pid, SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (run.inputStaysOpen)
            ::close(inFd);
        outReader.join();
        errReader.join();
        result.signalled = WIFSIGNALED(status);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

    // Every file in the folder with its bytes (the transcript left out).
    std::map<std::string, std::string> Snapshot() const
    {
        std::map<std::string, std::string> files;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(m_dir))
            if (entry.is_regular_file() && entry.path().filename() != "transcript.txt")
                files[entry.path().string()] = Read(entry.path());
        return files;
    }

    // The bytes the splicer accepted, from the transcript's successful writes.
    std::string Received() const
    {
        std::ifstream transcript(Path("transcript.txt"));
        std::string received;
        for (std::string line; std::getline(transcript, line);) {
            if (!line.starts_with("usb_bulk_write") || line.find(" -> -") != std::string::npos)
                continue;
            const std::string hex = line.substr(line.rfind(' ') + 1);
            for (size_t k = 0; k + 1 < hex.size(); k += 2)
                received.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
        }
        return received;
    }
};

// Bytes compared without printing megabytes when they differ.
testing::AssertionResult Holds(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected, the first difference at byte " << at;
}

std::string Pattern(size_t length, int seed)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(i * 37 + seed);
    return bytes;
}

TEST_F(CliEdgeTest, PipesAreReadToTheirEnd)
{
    const std::string rbf = Pattern(1000, 3);
    Write(Path("fw.rbf"), rbf);
    ASSERT_EQ(
        Cli({"prepare-firmware", Path("fw.rbf"), "--text", Path("file.txt"), "--image", Path("file.bin")}).status, 0);

    const Result piped
        = Cli({"prepare-firmware", "/dev/stdin", "--text", Path("pipe.txt"), "--image", Path("pipe.bin")}, rbf);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(Read(Path("pipe.bin")), Read(Path("file.bin")));
    EXPECT_EQ(Read(Path("pipe.txt")), Read(Path("file.txt")));

    const std::string update = Pattern(200, 5);
    const Result sent = Cli({"update", "/dev/stdin"}, update);
    EXPECT_EQ(sent.status, 0) << sent.err;
    const std::string received = Received();
    ASSERT_EQ(received.size(), 64 + update.size() + 64);
    EXPECT_EQ(received.substr(64, update.size()), update);

    const Result empty = Cli({"update", "/dev/stdin"}, "");
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("\"/dev/stdin\" is empty: nothing was sent."), std::string::npos) << empty.err;
}

TEST_F(CliEdgeTest, RefusalsLeaveEveryFileAsItWas)
{
    const std::string frame = Pattern(kFrameBytes, 7);
    Write(Path("frame.bin"), frame);
    Write(Path("fw.rbf"), Pattern(100, 1));
    Write(Path("p.bmp"), "BM not really a picture");
    fs::create_hard_link(Path("frame.bin"), Path("also-frame.bmp"));
    fs::create_directory(Path("folder"));
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::string frameFile = "\"" + Path("frame.bin").string() + "\"";
    const Case cases[] = {
        {"an output that is the input", {"convert-bmp", Path("p.bmp"), "--raw", Path("p.bmp")},
            "\"" + Path("p.bmp").string() + "\" is the same file as the input \"" + Path("p.bmp").string() + "\""},
        {"two outputs that are one file",
            {"prepare-firmware", Path("fw.rbf"), "--text", Path("x"), "--image", Path("x")},
            "\"" + Path("x").string() + "\" and \"" + Path("x").string() + "\" are the same file"},
        {"a hard link to the input", {"frame-to-bmp", Path("frame.bin"), Path("also-frame.bmp")},
            "is the same file as the input " + frameFile},
        {"a FIFO that nobody reads", {"view-frame", Path("frame.bin"), Path("fifo")}, "nothing reads from this FIFO"},
        {"a folder as the input", {"update", Path("folder")}, "it is a folder"},
        {"a name that is not UTF-8", {"frame-to-bmp", Path("miss\xff.bin"), Path("o.bmp")},
            "Cannot open \"" + Path("miss\\xFF.bin").string() + "\": No such file or directory"},
    };
    const std::map<std::string, std::string> before = Snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = Cli(c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(Snapshot(), before);
    }
    EXPECT_EQ(fs::status(Path("fifo")).type(), fs::file_type::fifo);
}

TEST_F(CliEdgeTest, NamesThatAreNotUtf8AreUsedAsGiven)
{
    Write(Path("in\xff.bin"), Pattern(kFrameBytes, 2));
    const Result result = Cli({"frame-to-bmp", Path("in\xff.bin"), Path("out\xfe.bmp")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fs::file_size(Path("out\xfe.bmp")), kFrameBmpBytes);
}

// A serial is bytes as the kernel read them: a control character and a byte that is not UTF-8 show
// escaped, are typed back in that shown form, and the record keeps them as it keeps every name.
TEST_F(CliEdgeTest, ASerialThatIsNotPlainTextIsShownEscapedAndTypedBackSo)
{
    Write(Path("u.bin"), Pattern(100, 4));
    const std::vector<std::string> bench = {"TARVEL_SIM_DEVICES=4711:2221,4711:2221@serial=SN\x01\xff-7@port=1-1.3"};
    const std::string shown = "SN\\x01\\xFF-7";
    const std::string kept = R"("splicer": "001:003", "serial": "SN\u0001\\xFF-7", "port": "1-1.3")";

    const Result list = Cli(CliRun{.arguments = {"list"}, .environment = bench});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out,
        "001:002  -" + std::string(shown.size() + 1, ' ') + "port 1-1    ok  (default)\n001:003  " + shown
            + "  port 1-1.3  ok\n");
    const Result json = Cli(CliRun{.arguments = {"list", "--json"}, .environment = bench});
    EXPECT_NE(json.out.find(R"({"address": "001:003", "serial": "SN\u0001\\xFF-7", "port": "1-1.3", "access": "ok")"),
        std::string::npos)
        << json.out;

    const Result update = Cli(CliRun{.arguments = {"update", "--serial", shown, "u.bin"}, .environment = bench});
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_NE(update.err.find("to " + shown + " (001:003) in "), std::string::npos) << update.err;
    EXPECT_NE(Read(Path("transcript.txt")).find("usb_open 4711:2221 001:003 -> ok"), std::string::npos);
    const std::vector<std::string> jobs = JobLines(Read(Path("state/tarvel/history.jsonl")));
    ASSERT_EQ(jobs.size(), size_t{1});
    const std::string record = jobs.front() + "\n";
    EXPECT_NE(record.find(kept), std::string::npos) << record;

    const Result history = Cli({"history", "--json", "--serial", shown});
    EXPECT_EQ(history.out, record);
    EXPECT_NE(Cli({"history"}).out.find("  " + shown + " (001:003)  program update  "), std::string::npos);
}

// A label is text for the splicer's screen: bytes that are not UTF-8 would reach it as question
// marks, so they are refused before anything is written.
TEST_F(CliEdgeTest, ALabelThatIsNotUtf8IsRefused)
{
    Write(Path("a.rbf"), Pattern(100, 3));
    const Result result = Cli({"prepare-firmware", Path("a.rbf"), "--label", "V\xd6\xd0", "--text", Path("fw.txt"),
        "--image", Path("fw.bin")});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
        "tarvel-cli: --label \"V\\xD6\\xD0\" cannot be written in code page 936, the splicer's: nothing was written\n");
    EXPECT_FALSE(fs::exists(Path("fw.txt")));
    EXPECT_FALSE(fs::exists(Path("fw.bin")));
}

TEST_F(CliEdgeTest, DevicesAreWrittenInPlace)
{
    // A node of our own (the null device), so that a fault here cannot replace the system's.
    if (::mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "needs the right to make a device node";
    Write(Path("frame.bin"), Pattern(kFrameBytes, 4));
    const Result result = Cli({"view-frame", Path("frame.bin"), Path("null")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fs::status(Path("null")).type(), fs::file_type::character);
}

TEST_F(CliEdgeTest, ALinkPlantedInASharedFolderIsNotFollowed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to plant a link that belongs to another user";
    Write(Path("frame.bin"), Pattern(kFrameBytes, 4));
    Write(Path("victim.png"), "another user's file");
    fs::create_directory(Path("shared"));
    ASSERT_EQ(::chmod(Path("shared").c_str(), 01777), 0);
    fs::create_symlink(Path("victim.png"), Path("shared/x.png"));
    ASSERT_EQ(::lchown(Path("shared/x.png").c_str(), 65534, 65534), 0);
    const Result result = Cli({"view-frame", Path("frame.bin"), Path("shared/x.png")});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("symbolic link in the shared folder"), std::string::npos) << result.err;
    EXPECT_EQ(Read(Path("victim.png")), "another user's file");
}

TEST_F(CliEdgeTest, AQuitOfACommandWithoutASplicerSpeaksOfNone)
{
    // convert-bmp waits for a writer of its FIFO, holding no splicer, when the stop signals come.
    ASSERT_EQ(::mkfifo(Path("in.bmp").c_str(), 0600), 0);
    TerminalRun run({TARVEL_CLI, "convert-bmp", Path("in.bmp").string()}, {}, Path("out.txt").string());
    ASSERT_TRUE(run.WaitFor([&] { return run.Catches(SIGINT); }));
    ::kill(run.Pid(), SIGINT);
    ASSERT_TRUE(run.WaitFor([&] { return !run.Running() || !run.Pending(SIGINT); }));
    if (run.Running())
        ::kill(run.Pid(), SIGINT);
    EXPECT_EQ(run.Wait(), 130);
    EXPECT_EQ(run.Screen().find("splicer"), std::string::npos) << run.Screen();
    EXPECT_EQ(run.Screen().find("transfer attempt"), std::string::npos) << run.Screen();
}

}  // namespace

namespace {

// Every save a careful or careless user can make, as root and as another user: each ends with a
// word and its own status, never by a signal, and leaves every file as the case says.
TEST_F(CliEdgeTest, SavesAtTheEdges)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make files of another user and to run as one";
    ASSERT_EQ(::chmod(m_dir.c_str(), 0777), 0);  // the cases run as uid 65534 work here too
    const std::string frame = Pattern(kFrameBytes, 9);
    const std::vector<uint8_t> bmpBytes = FrameToBmp(AsBytes(frame));
    const std::string bmp(bmpBytes.begin(), bmpBytes.end());
    Write(Path("frame.bin"), frame);
    Write(Path("u.bin"), Pattern(300, 2));
    Write(Path("a.rbf"), Pattern(100, 3));
    const fs::path shared = Path("shared");
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    fs::create_directory(Path("ro"));  // root's, 0755: the cases run as uid 65534 may not write in it
    ASSERT_EQ(::chmod(Path("ro").c_str(), 0755), 0);
    const auto owner = [](const fs::path& path) {
        struct stat info { };
        EXPECT_EQ(::lstat(path.c_str(), &info), 0);
        return std::pair(info.st_uid, info.st_gid);
    };
    const auto ownedByNobody = [](const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0); };
    const std::string longName = std::string(251, 'n') + ".bmp";
    FifoReader reader;

    struct Case {
        const char* name;
        std::function<void()> prepare;
        CliRun run;
        int status;
        std::string message;  // a part of what it says; empty: it says nothing
        std::function<void(const Result&)> check;
    };
    const Case cases[] = {
        {"a read-only target, as its owner",
            [&] {
                Write(Path("keep.bmp"), "keep");
                ownedByNobody(Path("keep.bmp"));
                ASSERT_EQ(::chmod(Path("keep.bmp").c_str(), 0444), 0);
            },
            {.arguments = {"frame-to-bmp", Path("frame.bin"), Path("keep.bmp")}, .asNobody = true}, 1,
            "Cannot open \"" + Path("keep.bmp").string() + "\": Permission denied",
            [&](const Result&) { EXPECT_TRUE(Holds(Read(Path("keep.bmp")), "keep")); }},
        {"a file of this user's in a folder that this user may not write",
            [&] {
                Write(Path("ro/mine.bmp"), "old");
                ownedByNobody(Path("ro/mine.bmp"));
            },
            {.arguments = {"frame-to-bmp", Path("frame.bin"), Path("ro/mine.bmp")}, .asNobody = true}, 0, "",
            [&](const Result&) {
                EXPECT_TRUE(Holds(Read(Path("ro/mine.bmp")), bmp));
                EXPECT_EQ(owner(Path("ro/mine.bmp")), std::pair(uid_t{65534}, gid_t{65534}));
            }},
        {"a target with a second hard link",
            [&] {
                Write(Path("one.bmp"), "old");
                fs::create_hard_link(Path("one.bmp"), Path("two.bmp"));
            },
            {.arguments = {"frame-to-bmp", Path("frame.bin"), Path("one.bmp")}}, 0, "",
            [&](const Result&) {
                EXPECT_TRUE(Holds(Read(Path("two.bmp")), bmp));
                EXPECT_TRUE(fs::equivalent(Path("one.bmp"), Path("two.bmp")));
            }},
        {"a target of another user",
            [&] {
                Write(Path("theirs.bmp"), "old");
                ownedByNobody(Path("theirs.bmp"));
            },
            {.arguments = {"frame-to-bmp", Path("frame.bin"), Path("theirs.bmp")}}, 0, "",
            [&](const Result&) {
                EXPECT_TRUE(Holds(Read(Path("theirs.bmp")), bmp));
                EXPECT_EQ(owner(Path("theirs.bmp")), std::pair(uid_t{65534}, gid_t{65534}));
            }},
        {"another user's file in a shared sticky folder",
            [&] {
                Write(shared / "planted.bmp", "theirs");
                ownedByNobody(shared / "planted.bmp");
            },
            {.arguments = {"frame-to-bmp", Path("frame.bin"), shared / "planted.bmp"}}, 2,
            "it is a file in the shared folder \"" + shared.string() + "\" that belongs to another user",
            [&](const Result&) { EXPECT_TRUE(Holds(Read(shared / "planted.bmp"), "theirs")); }},
        {"another user's FIFO in a shared sticky folder, read by that user",
            [&] {
                ASSERT_EQ(::mkfifo((shared / "cap.bmp").c_str(), 0666), 0);
                ownedByNobody(shared / "cap.bmp");
                reader.Start(shared / "cap.bmp", SIZE_MAX);
            },
            {.arguments = {"frame-to-bmp", Path("frame.bin"), shared / "cap.bmp"}}, 2,
            "it is a FIFO in the shared folder \"" + shared.string() + "\" that belongs to another user",
            [&](const Result&) { EXPECT_EQ(reader.Stop(), 0u); }},
        {"a FIFO whose reader quits",
            [&] {
                ASSERT_EQ(::mkfifo(Path("quits.bmp").c_str(), 0666), 0);
                reader.Start(Path("quits.bmp"), 1000);
            },
            {.arguments = {"frame-to-bmp", Path("frame.bin"), Path("quits.bmp")}}, 1,
            "Cannot write \"" + Path("quits.bmp").string() + "\": Broken pipe",
            [&](const Result&) { EXPECT_EQ(reader.Stop(), 1000u); }},
        {"a name of 255 bytes", [] {}, {.arguments = {"frame-to-bmp", Path("frame.bin"), Path(longName)}}, 0, "",
            [&](const Result&) { EXPECT_TRUE(Holds(Read(Path(longName)), bmp)); }},
        {"a dangling link from one output to the other", [&] { fs::create_symlink("fw.txt", Path("fw.bin")); },
            {.arguments = {"prepare-firmware", Path("a.rbf"), "--text", Path("fw.txt"), "--image", Path("fw.bin")}}, 2,
            "\"" + Path("fw.txt").string() + "\" and \"" + Path("fw.bin").string() + "\" are the same file",
            [&](const Result&) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(Path("fw.txt"))));
                EXPECT_TRUE(fs::is_symlink(Path("fw.bin")));
            }},
        {"/dev/stdout onto a pipe", [] {}, {.arguments = {"frame-to-bmp", Path("frame.bin"), "/dev/stdout"}}, 0, "",
            [&](const Result& result) { EXPECT_TRUE(Holds(result.out, bmp)); }},
        {"- for standard input and standard output", [] {}, {.arguments = {"frame-to-bmp", "-", "-"}, .input = frame},
            0, "",
            [&](const Result& result) {
                EXPECT_TRUE(Holds(result.out, bmp));
                EXPECT_FALSE(fs::exists(Path("-")));
            }},
        {"list onto a full device", [] {}, {.arguments = {"list"}, .output = Output::Full}, 1,
            "tarvel-cli: write error: No space left on device", [](const Result&) {}},
        {"the version onto a full device", [] {}, {.arguments = {"--version"}, .output = Output::Full}, 1,
            "tarvel-cli: write error: No space left on device", [](const Result&) {}},
        {"the version onto a pipe whose reader is gone", [] {},
            {.arguments = {"--version"}, .output = Output::ClosedPipe}, kReaderGoneStatus, "", [](const Result&) {}},
        {"list --json past a file size limit", [] {},
            {.arguments = {"list", "--json"}, .output = Output::File, .noFileSize = true, .transcript = false}, 1,
            "tarvel-cli: write error: File too large", [](const Result&) {}},
        {"the --all summary onto a full device", [] {},
            {.arguments = {"update", "--all", Path("u.bin")}, .output = Output::Full}, 1,
            "tarvel-cli: write error: No space left on device", [](const Result&) {}},
        {"list onto a pipe whose reader is gone", [] {}, {.arguments = {"list"}, .output = Output::ClosedPipe},
            kReaderGoneStatus, "", [](const Result&) {}},
        {"a save to - onto a pipe whose reader is gone", [] {},
            {.arguments = {"frame-to-bmp", Path("frame.bin"), "-"}, .output = Output::ClosedPipe}, kReaderGoneStatus,
            "", [&](const Result&) { EXPECT_FALSE(fs::exists(Path("-"))); }},
        {"a frame read back onto a full device", [] {}, {.arguments = {"read-frame", "/dev/full"}}, 1,
            "Cannot write \"/dev/full\": No space left on device", [](const Result&) {}},
        {"a frame read back to - onto a pipe whose reader is gone", [] {},
            {.arguments = {"read-frame", "-"}, .output = Output::ClosedPipe}, kReaderGoneStatus, "Close Success!",
            [](const Result& result) { EXPECT_EQ(result.err.find("Broken pipe"), std::string::npos); }},
        {"progress reports onto a pipe whose reader is gone", [] {},
            {.arguments = {"update", "--report-fd", "3", Path("u.bin")}, .progressToClosedPipe = true}, 0,
            "Close Device Success!",
            [&](const Result&) {
                const std::string received = Received();
                ASSERT_EQ(received.size(), 64u + 300 + 64);
                EXPECT_TRUE(Holds(received.substr(64, 300), Pattern(300, 2)));
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Path("transcript.txt"));
        c.prepare();
        const Result result = Cli(c.run);
        EXPECT_FALSE(result.signalled) << "ended by signal " << result.status - 128;
        EXPECT_EQ(result.status, c.status) << result.err;
        // As uid 65534 the build's simulated splicer may lie in a folder that uid cannot enter:
        // ld.so says so, and a command that needs no splicer goes on without it.
        std::string said = result.err;
        if (c.run.asNobody && said.starts_with("ERROR: ld.so: "))
            said.erase(0, std::min(said.find('\n'), said.size() - 1) + 1);
        if (c.message.empty())
            EXPECT_EQ(said, "");
        else
            EXPECT_NE(said.find(c.message), std::string::npos) << said;
        c.check(result);
        reader.Stop();
        // Nothing hidden is left behind: every name in the folders is one the test made or asked for.
        for (const fs::path& folder : {m_dir, shared, Path("ro")})
            for (const fs::directory_entry& entry : fs::directory_iterator(folder))
                EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
}

}  // namespace

namespace {

// Whether the running process `pid` holds `path` open.
bool HasOpen(pid_t pid, const fs::path& path)
{
    std::error_code failed;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", failed))
        if (fs::read_symlink(entry.path(), failed) == path)
            return true;
    return false;
}

// Polls `done` until it holds; false after two minutes, a guard against a program that never gets there.
bool WaitFor(const std::function<bool()>& done)
{
    for (int polls = 0; polls < 2400; ++polls) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Reads what there is; false once the writer has come and gone.
bool ReadSome(int fd, std::string& into)
{
    pollfd polled{fd, POLLIN, 0};
    ::poll(&polled, 1, 100);
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0)
        into.append(buffer, static_cast<size_t>(got));
    return got != 0;
}

// --report-fd is how update --all hears its children, on a pipe. A number that names a regular
// file or a terminal gets none of the pipe's tagged lines, and the update speaks as it does
// without it: its trace on stderr, its record on stdout.
TEST_F(CliEdgeTest, AReportFdThatNamesNoPipeGetsNoReport)
{
    Write(Path("u.bin"), Pattern(64 * 300 + 5, 4));
    struct Seen {
        int status = -1;
        std::string out;
        std::string err;
        std::string atReportFd;  // what the descriptor that --report-fd names got
    };
    struct Case {
        const char* name;
        std::function<Seen(const std::vector<std::string>&)> run;
    };
    const Case cases[] = {
        {"a regular file",
            [&](const std::vector<std::string>& options) {
                std::vector<std::string> arguments = {"update", "--report-fd", "3"};
                arguments.insert(arguments.end(), options.begin(), options.end());
                const Result result = Cli(CliRun{.arguments = arguments, .reportToFile = true});
                return Seen{result.status, result.out, result.err, Read(Path("report.txt"))};
            }},
        {"the terminal that is stderr",
            [&](const std::vector<std::string>& options) {
                std::vector<std::string> argv = {TARVEL_CLI, "update", "--report-fd", "2"};
                argv.insert(argv.end(), options.begin(), options.end());
                TerminalRun run(argv,
                    {std::string("LD_PRELOAD=") + TARVEL_SIM_LIBRARY,
                        "TARVEL_SIM_TRANSCRIPT=" + Path("transcript.txt").string(),
                        "XDG_STATE_HOME=" + Path("state").string()},
                    Path("out.txt"));
                const int status = run.Wait();
                return Seen{status, Read(Path("out.txt")), run.Screen(), run.Screen()};
            }},
    };
    const std::regex tagged("(^|[\\r\\n])(progress|failed|warning|not-in-history|stopping|quit|usb|record) ");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Path("transcript.txt"));
        const Seen seen = c.run({"-v", "--json", Path("u.bin")});
        EXPECT_EQ(seen.status, 0) << seen.err;
        EXPECT_FALSE(std::regex_search(seen.atReportFd, tagged)) << seen.atReportFd;
        EXPECT_NE(seen.err.find("001:002  usb_bulk_write(ep 0x02, 64 bytes, 500000 ms) = 64"), std::string::npos)
            << seen.err;
        EXPECT_NE(seen.out.find("\"result\": \"done\", \"blocks\": 301, \"of\": 301"), std::string::npos) << seen.out;
        EXPECT_EQ(Received().size(), 64u + 64 * 300 + 5 + 64);
    }
}

TEST_F(CliEdgeTest, TheFirstStopEndsAWaitForAFifoWriter)
{
    ASSERT_EQ(::mkfifo(Path("in.fifo").c_str(), 0600), 0);
    for (const auto& [arguments, signal] : {std::pair(std::vector<std::string>{"update", Path("in.fifo")}, SIGINT),
             std::pair(std::vector<std::string>{"update", "--all", Path("in.fifo")}, SIGTERM)}) {
        SCOPED_TRACE(arguments[1]);
        const CliRun update{.arguments = arguments};
        const Started waiting = Start(update);
        const bool opened = WaitFor([&] { return HasOpen(waiting.pid, Path("in.fifo")); });
        EXPECT_TRUE(opened) << "tarvel-cli never opened the FIFO: it waits where a stop cannot reach it";
        ::kill(waiting.pid, opened ? signal : SIGKILL);
        const Result result = Finish(waiting, update);
        EXPECT_FALSE(result.signalled);
        EXPECT_EQ(result.status, 128 + signal);
        EXPECT_NE(result.err.find("stopped by " + std::string(signal == SIGINT ? "SIGINT" : "SIGTERM")
                      + " while reading \"" + Path("in.fifo").string() + "\"; nothing was sent or saved"),
            std::string::npos)
            << result.err;
        EXPECT_EQ(Received(), "");
    }
}

// update --all passes a stop on to a child that may not have its handlers yet: a signal that
// comes that early waits for them and stops the job, where it used to end the process unrecorded.
TEST_F(CliEdgeTest, AStopThatComesBeforeTheHandlersIsKeptForThem)
{
    Write(Path("u.bin"), Pattern(300, 2));
    const Result result = Cli(CliRun{.arguments = {"update", Path("u.bin")}, .stopBeforeStart = SIGTERM});
    EXPECT_FALSE(result.signalled);
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
    EXPECT_EQ(Received(), "");
}

TEST_F(CliEdgeTest, TheFirstStopEndsAnOutputWrittenToAFifoWithoutWritingItWhole)
{
    // 300 x 300 pixels: a text of 540 kB; 1 MiB of .rbf: an image of as much. Either is far more
    // than a pipe holds while nobody reads.
    const std::vector<uint8_t> picture = Bmp(300, 300).Pixels(std::vector<uint8_t>(300 * 900, 0x80)).Bytes();
    Write(Path("p.bmp"), std::string(picture.begin(), picture.end()));
    Write(Path("a.rbf"), Pattern(1 << 20, 5));
    size_t wholeText = 0;
    WriteImageArrayText(300, 300, std::vector<uint8_t>(300 * 300, 0x2A),
        [&wholeText](std::span<const uint8_t> piece) { wholeText += piece.size(); });
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        size_t whole;  // the bytes of the whole output
        std::string after;  // what the message adds about the outputs written before
    };
    const Case cases[] = {
        {"a picture's text", {"convert-bmp", Path("p.bmp"), "--text", Path("out.fifo")}, wholeText, ""},
        {"a firmware image after its text",
            {"prepare-firmware", Path("a.rbf"), "--text", Path("fw.txt"), "--image", Path("out.fifo")}, 1 << 20,
            "; \"" + Path("fw.txt").string() + "\" already holds its new text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Path("out.fifo"));
        ASSERT_EQ(::mkfifo(Path("out.fifo").c_str(), 0600), 0);
        const int fifo = ::open(Path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        const CliRun run{.arguments = c.arguments};
        const Started writing = Start(run);
        std::string out;
        const bool begun = WaitFor([&] { return ReadSome(fifo, out) && !out.empty(); });
        EXPECT_TRUE(begun) << "nothing reached the FIFO";
        ::kill(writing.pid, begun ? SIGINT : SIGKILL);
        while (ReadSome(fifo, out))
            continue;
        ::close(fifo);
        const Result result = Finish(writing, run);
        EXPECT_FALSE(result.signalled);
        EXPECT_EQ(result.status, 130);
        EXPECT_LT(out.size(), c.whole);
        EXPECT_NE(result.err.find("stopped by SIGINT: \"" + Path("out.fifo").string() + "\" got its first "
                      + std::to_string(out.size()) + " bytes" + c.after + "\n"),
            std::string::npos)
            << result.err;
    }
}

TEST_F(CliEdgeTest, FrameToolsReadOneFrameOfAStreamThatGoesOn)
{
    const std::string stream = Pattern(kFrameBytes + 1000, 6);
    const std::vector<uint8_t> bmp = FrameToBmp(AsBytes(stream));
    const CliRun run{
        .arguments = {"frame-to-bmp", "/dev/stdin", Path("s.bmp")}, .input = stream, .inputStaysOpen = true};
    const Result result = Cli(run);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(Holds(Read(Path("s.bmp")), std::string(bmp.begin(), bmp.end())));
}

}  // namespace

namespace {

// Three jobs as a technician's history keeps them: a failure with a long cause and a long file
// name, a stop part of the way, and a clean update of a splicer with a serial.
const std::string kThreeJobs
    = R"({"time": "2026-12-16T07:10:09Z", "program": "tarvel-cli", "version": "1.0.0.1", "splicer": "001:002", )"
      R"("job": "update", "mode": 1, "file": "/srv/releases/splicer-firmware-2026-12/program-v4.2.1.bin", )"
      R"("bytes": 4194304, "sha256": "4f0c25899e1276d1d020debb8b8db8367809375b7e9156e082bb43f0d4a50988", )"
      R"("result": "failed", "blocks": 0, "of": 65536, "retries": 0, "cause": "ERROR opening device!: )"
      R"(permission denied: install 60-tarvel.rules or join the plugdev group, see README", "seconds": 0.1})"
      "\n"
      R"({"time": "2026-12-16T07:11:40Z", "program": "Tarvel", "version": "1.0.0.1", "splicer": "001:003", )"
      R"("job": "update", "mode": 2, "file": "fw.bin", "bytes": 1000, "sha256": "bbd911852a4e76d1d020debb8b8db83)"
      R"(67809375b7e9156e082bb43f0d4a50988", "result": "stopped", "blocks": 7, "of": 16, "retries": 3, )"
      R"("cause": "stopped by SIGINT", "seconds": 2.5})"
      "\n"
      R"({"time": "2026-12-16T07:12:00Z", "program": "tarvel-cli", "version": "1.0.0.1", "splicer": "001:004", )"
      R"("serial": "SN-B7", "port": "1-1.3", "job": "read-frame", "file": "f.bin", "bytes": 307200, )"
      R"("sha256": "cc95510440f676d1d020debb8b8db8367809375b7e9156e082bb43f0d4a50988", "result": "done", )"
      R"("blocks": 4800, "of": 4800, "retries": 0, "seconds": 1.9})"
      "\n";

// What a column holds on each of the terminal's lines after the first, from where its head begins
// there to where the next head begins, lines joined by a blank.
std::string ColumnText(const std::vector<std::string>& lines, const std::string& head)
{
    const std::string& heads = lines.front();
    const size_t start = heads.find(head);
    const size_t next = heads.find_first_not_of(' ', heads.find(' ', start));
    std::string text;
    for (size_t line = 1; line < lines.size(); ++line) {
        if (lines[line].size() <= start)
            continue;
        std::string cell = lines[line].substr(start, next == std::string::npos ? std::string::npos : next - start);
        while (!cell.empty() && cell.back() == ' ')
            cell.pop_back();
        if (!cell.empty())
            text += (text.empty() ? "" : " ") + cell;
    }
    return text;
}

// On a terminal the table fits its width, however narrow: every line within it, the columns a
// narrow one can spare left out, the file and the cause wrapped in their columns and read whole.
TEST_F(CliEdgeTest, HistoryOnATerminalFitsItsWidthAndKeepsTheCauseWhole)
{
    fs::create_directories(Path("state/tarvel"));
    Write(Path("state/tarvel/history.jsonl"), kThreeJobs);
    const std::string state = "XDG_STATE_HOME=" + Path("state").string();
    const std::string causes = "ERROR opening device!: permission denied: install 60-tarvel.rules or join the "
                               "plugdev group, see README stopped by SIGINT";
    struct Case {
        unsigned short columns;
        std::vector<std::string> heads;  // the columns shown, in their order
        bool fileWhole;  // whether the long file name is read whole in its column
    };
    const Case cases[] = {
        {200, {"time", "splicer", "job", "file", "sha256", "result", "retries", "cause"}, true},
        {80, {"time", "splicer", "file", "result", "cause"}, true},
        {40, {"time", "result", "cause"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        TerminalRun run({TARVEL_CLI, "history"}, {"TZ=UTC", "COLUMNS=", "LC_ALL=C", state}, {}, c.columns);
        ASSERT_EQ(run.Wait(), 0) << run.Screen();
        std::vector<std::string> lines = ShownLines(run.Screen());
        while (!lines.empty() && lines.back().empty())
            lines.pop_back();
        ASSERT_FALSE(lines.empty());
        for (const std::string& line : lines)
            EXPECT_LE(line.size(), c.columns) << line;
        std::vector<std::string> heads;
        std::istringstream head(lines.front());
        for (std::string word; head >> word;)
            heads.push_back(word);
        EXPECT_EQ(heads, c.heads);
        EXPECT_EQ(ColumnText(lines, "cause"), causes) << run.Screen();
        if (c.fileWhole) {
            std::string file = ColumnText(lines, "file");
            std::erase(file, ' ');
            EXPECT_NE(file.find("/srv/releases/splicer-firmware-2026-12/program-v4.2.1.bin"), std::string::npos)
                << run.Screen();
        }
    }
}

// -l gives each job one whole line on a terminal too, as a pipe has always had it; piped, the
// cause is still cut to COLUMNS where that is set.
TEST_F(CliEdgeTest, HistoryLongGivesWholeLinesAndAPipeKeepsItsForm)
{
    fs::create_directories(Path("state/tarvel"));
    Write(Path("state/tarvel/history.jsonl"), kThreeJobs);
    const std::string state = "XDG_STATE_HOME=" + Path("state").string();
    const std::string file = "/srv/releases/splicer-firmware-2026-12/program-v4.2.1.bin";
    const std::string cause
        = "ERROR opening device!: permission denied: install 60-tarvel.rules or join the plugdev group, see README";
    const std::vector<std::string> environment = {"TZ=UTC", "LC_ALL=C"};
    TerminalRun run({TARVEL_CLI, "history", "-l"}, {"TZ=UTC", "LC_ALL=C", "COLUMNS=", state}, {}, 40);
    ASSERT_EQ(run.Wait(), 0) << run.Screen();
    std::vector<std::string> lines = ShownLines(run.Screen());
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    ASSERT_EQ(lines.size(), size_t{4}) << run.Screen();
    EXPECT_TRUE(lines[0].starts_with("time ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" retries  cause")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("2026-12-16 07:10:09 +0000  001:002 ")) << lines[1];
    EXPECT_NE(lines[1].find("  " + file + "  "), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("  " + cause)) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("  stopped by SIGINT")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("2026-12-16 07:12:00 +0000  SN-B7 (001:004)  frame read-back  f.bin "))
        << lines[3];

    const Result piped = Cli(CliRun{.arguments = {"history"}, .environment = environment});
    EXPECT_EQ(piped.status, 0) << piped.err;
    std::string whole;
    for (const std::string& line : lines)
        whole += line + "\n";
    EXPECT_EQ(piped.out, whole);
    std::vector<std::string> narrow = environment;
    narrow.push_back("COLUMNS=150");
    const Result cut = Cli(CliRun{.arguments = {"history"}, .environment = narrow});
    // The other columns take 149 of the 150: the cause keeps its least, 12 columns.
    const std::string failed = lines[1].substr(0, lines[1].size() - cause.size()) + cause.substr(0, 9) + "...";
    EXPECT_EQ(cut.out.substr(0, cut.out.find('\n', lines[0].size() + 1)), lines[0] + "\n" + failed);
}

}  // namespace
