// SPDX-License-Identifier: Apache-2.0
// The history of jobs and what it is made of, without a splicer: JSON lines, SHA-256, the file that
// several processes append to.

#include "files/History.h"
#include "files/Journal.h"
#include "files/Sha256.h"
#include "formats/Json.h"
#include "support/FileSizeLimit.h"
#include "support/HistoryJobs.h"
#include "support/ScopedVariable.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(JsonTest, StringsAreEncodedAndReadBack)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"quote \" and backslash \\", R"("quote \" and backslash \\")"},
        {"line\nfeed\ttab\x01\x1f", R"("line\u000afeed\u0009tab\u0001\u001f")"},
        {"图片 \x7f", "\"图片 \x7f\""},
        {"in\\xFF.bin", R"("in\\xFF.bin")"},
    };
    for (const auto& [text, json] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(JsonString(text), json);
        const std::optional<JsonObject> object = ParseFlatJsonObject("{\"k\": " + json + "}");
        ASSERT_TRUE(object);
        EXPECT_EQ(object->at("k").kind, JsonValue::Kind::String);
        EXPECT_EQ(object->at("k").text, text);
    }
}

TEST(JsonTest, FlatObjectsAreReadAndAnythingElseRefused)
{
    const std::optional<JsonObject> object = ParseFlatJsonObject(
        " {\"n\": -2.5e3, \"z\": 0, \"t\": true, \"f\": false, \"x\": null, \"s\": \"\\u00e9\\ud83d\\ude00\\/\\n\"}\n");
    ASSERT_TRUE(object);
    const std::pair<const char*, JsonValue> expected[]
        = {{"n", {JsonValue::Kind::Number, "-2.5e3"}}, {"z", {JsonValue::Kind::Number, "0"}},
            {"t", {JsonValue::Kind::Boolean, "true"}}, {"f", {JsonValue::Kind::Boolean, "false"}},
            {"x", {JsonValue::Kind::Null, "null"}}, {"s", {JsonValue::Kind::String, "\xc3\xa9\xf0\x9f\x98\x80/\n"}}};
    EXPECT_EQ(object->size(), std::size(expected));
    for (const auto& [key, value] : expected) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(object->contains(key));
        EXPECT_EQ(object->at(key).kind, value.kind);
        EXPECT_EQ(object->at(key).text, value.text);
    }
    EXPECT_TRUE(ParseFlatJsonObject("{}"));

    for (const char* refused : {"", "[]", "{", "{\"a\": 1", "{\"a\": 1,}", "{\"a\" 1}", "{a: 1}", "{\"a\": [1]}",
             "{\"a\": {\"b\": 1}}", "{\"a\": 01}", "{\"a\": 1.}", "{\"a\": .5}", "{\"a\": 1e}", "{\"a\": +1}",
             "{\"a\": tru}", "{\"a\": \"cut", "{\"a\": \"\\ud800\"}", "{\"a\": \"\\udc00\"}", "{\"a\": \"\\x41\"}",
             "{\"a\": \"\\u12\"}", "{\"a\": \"tab\there\"}", "{\"a\": 1} {}", "{\"a\": 1} x"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(ParseFlatJsonObject(refused));
    }
}

TEST(Sha256Test, KnownDigestsWholeAndInPieces)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    std::minstd_rand sizes(7);
    for (const auto& [text, hex] : cases) {
        SCOPED_TRACE(text.size());
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        EXPECT_EQ(Sha256Hex({bytes, text.size()}), hex);
        Sha256 pieces;
        for (size_t at = 0; at < text.size();) {
            const size_t size = std::min<size_t>(text.size() - at, sizes() % 200000);
            pieces.Update({bytes + at, size});
            at += size;
        }
        EXPECT_EQ(pieces.HexDigest(), hex);
        EXPECT_TRUE(IsSha256Hex(hex));
    }
    for (const std::string& bad :
        {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'), std::string(63, 'a') + "g"})
        EXPECT_FALSE(IsSha256Hex(bad)) << bad;
}

class ChecksumLineTest : public TempFolderTest {
protected:
    // What sha256sum prints for `name` in the test's folder.
    std::string Sha256sum(const std::string& name) const
    {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            if (::chdir(m_dir.c_str()) != 0)
                ::_exit(126);
            ::execlp("sha256sum", "sha256sum", "--", name.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string printed;
        char buffer[4096];
        for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
            printed.append(buffer, size_t(got));
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
        return printed;
    }
};

TEST_F(ChecksumLineTest, IsWhatSha256sumPrints)
{
    const std::string bytes = "the same bytes under every name";
    const std::string hex = Sha256Hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    for (const std::string name : {"plain.bin", "with space.bin", "back\\slash.bin", "line\nfeed.bin",
             "carriage\rreturn.bin", "byte\xff.bin", "图片.bin", "-leading-dash.bin"}) {
        SCOPED_TRACE(name);
        Write(Path(name), bytes);
        EXPECT_EQ(ChecksumLine(hex, name), Sha256sum(name));
    }
}

class HistoryTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        for (const char* name : {"XDG_STATE_HOME", "HOME"})
            if (const char* value = std::getenv(name))
                m_saved.emplace_back(name, value);
        ::setenv("XDG_STATE_HOME", Path("state").c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("XDG_STATE_HOME");
        for (const auto& [name, value] : m_saved)
            ::setenv(name.c_str(), value.c_str(), 1);
        TempFolderTest::TearDown();
    }

    fs::path Folder() const { return Path("state") / "tarvel"; }
    // Every job of the history, as history and the history window read it.
    static LastJobs AllJobs()
    {
        return LastJobsOfHistory(SIZE_MAX, [](const JsonObject&) { return true; });
    }
    static std::vector<std::string> Lines(const LastJobs& history)
    {
        std::vector<std::string> lines;
        for (const HistoryJob& job : history.jobs)
            lines.push_back(job.line);
        return lines;
    }
    // The history's folder as Tarvel makes it: this user's alone, whatever the umask.
    void MakeFolder() const
    {
        fs::create_directories(Folder());
        fs::permissions(Folder(), fs::perms::owner_all);
    }
    std::string Current() const { return Read(Folder() / "history.jsonl"); }
    std::string Old() const { return Read(Folder() / "history.jsonl.1"); }

    static HistoryRecord Record()
    {
        HistoryRecord record;
        record.time = std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + std::chrono::hours(5)
            + std::chrono::minutes(6) + std::chrono::seconds(7) + std::chrono::milliseconds(890);
        record.program = "tarvel-cli";
        record.version = "1.0.0.1";
        record.splicer = "001:005";
        // A serial string may hold any bytes: a control character and one that is not UTF-8 here.
        record.serial = "SN\x01\xFF";
        record.port = "1-1.4";
        record.job = kUpdateJob;
        record.mode = 2;
        record.file = "/bench/fw\xff \"v2\".bin";
        record.bytes = 200;
        record.sha256 = std::string(64, 'a');
        record.result = JobResult::Failed;
        record.blocks = 3;
        record.of = 4;
        record.retries = 7;
        record.cause = "error writing: the splicer is gone";
        record.seconds = 1.23456;
        return record;
    }

private:
    std::vector<std::pair<std::string, std::string>> m_saved;
};

TEST_F(HistoryTest, ALineHoldsEveryFieldInItsOrder)
{
    EXPECT_EQ(HistoryLine(Record()),
        R"({"time": "2026-03-04T05:06:07Z", "program": "tarvel-cli", "version": "1.0.0.1", "splicer": "001:005", )"
        R"("serial": "SN\u0001\\xFF", "port": "1-1.4", "job": "update", "mode": 2, "file": "/bench/fw\\xFF \"v2\".bin", "bytes": 200, "sha256": ")"
            + std::string(64, 'a')
            + R"(", "result": "failed", "blocks": 3, "of": 4, "retries": 7, "cause": "error writing: the splicer is )"
              R"(gone", "seconds": 1.235})");

    // A read-back that saved nothing, with no splicer and no cause: null fields, no mode, no serial,
    // port or cause.
    HistoryRecord frame = Record();
    frame.job = kReadFrameJob;
    frame.mode.reset();
    frame.splicer.reset();
    frame.serial.reset();
    frame.port.reset();
    frame.bytes.reset();
    frame.sha256.reset();
    frame.result = JobResult::Stopped;
    frame.cause.clear();
    frame.seconds = 0;
    EXPECT_EQ(HistoryLine(frame),
        R"({"time": "2026-03-04T05:06:07Z", "program": "tarvel-cli", "version": "1.0.0.1", "splicer": null, )"
        R"("job": "read-frame", "file": "/bench/fw\\xFF \"v2\".bin", "bytes": null, "sha256": null, )"
        R"("result": "stopped", "blocks": 3, "of": 4, "retries": 7, "seconds": 0.000})");
    EXPECT_TRUE(ParseFlatJsonObject(HistoryLine(Record())));
    EXPECT_TRUE(ParseFlatJsonObject(HistoryLine(frame)));
}

TEST_F(HistoryTest, TheFolderFollowsXdgStateHome)
{
    ::setenv("HOME", "/home/tech", 1);
    const std::pair<const char*, fs::path> cases[] = {
        {"/var/state", "/var/state/tarvel"},
        {"", "/home/tech/.local/state/tarvel"},
        {"relative/state", "/home/tech/.local/state/tarvel"},
    };
    for (const auto& [state, folder] : cases) {
        SCOPED_TRACE(state);
        ::setenv("XDG_STATE_HOME", state, 1);
        EXPECT_EQ(HistoryFolder(), folder);
    }
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(HistoryFolder(), fs::path("/home/tech/.local/state/tarvel"));
}

TEST_F(HistoryTest, AppendsMakeTheFolderAndRotatePastTheLimit)
{
    const std::string line(29, 'x');  // 30 bytes with its end
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(AppendHistoryLine(Folder(), line, 100), "");
    EXPECT_EQ(Current(), line + "\n" + line + "\n" + line + "\n");
    EXPECT_FALSE(fs::exists(Folder() / "history.jsonl.1"));
    struct stat info { };
    ASSERT_EQ(::stat(Folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A line that fits, then one that would take the file to 111 bytes.
    EXPECT_EQ(AppendHistoryLine(Folder(), "fits", 100), "");
    EXPECT_EQ(AppendHistoryLine(Folder(), "fourth", 100), "");
    EXPECT_EQ(Old(), line + "\n" + line + "\n" + line + "\nfits\n");
    EXPECT_EQ(Current(), "fourth\n");
    // One old file is kept: the next rotation replaces it.
    EXPECT_EQ(AppendHistoryLine(Folder(), std::string(99, 'y'), 100), "");
    EXPECT_EQ(Old(), "fourth\n");
    EXPECT_EQ(Current(), std::string(99, 'y') + "\n");
    // A line longer than the limit still goes in, into a history of its own.
    EXPECT_EQ(AppendHistoryLine(Folder(), std::string(150, 'z'), 100), "");
    EXPECT_EQ(Old(), std::string(99, 'y') + "\n");
    EXPECT_EQ(Current(), std::string(150, 'z') + "\n");
}

TEST_F(HistoryTest, TheHistoryIsRenamedAtTenMebibytes)
{
    const std::string line = HistoryLine(Record());
    struct Case {
        uint64_t existing;
        bool rotated;
    };
    for (const Case c : {Case{kHistoryLimit - line.size() - 1, false}, Case{kHistoryLimit - line.size(), true}}) {
        SCOPED_TRACE(c.existing);
        fs::remove_all(Folder());
        MakeFolder();
        const std::string before = std::string(c.existing - 1, 'h') + "\n";
        Write(Folder() / "history.jsonl", before);
        EXPECT_EQ(AppendHistory(Record()), "");
        EXPECT_EQ(Current(), c.rotated ? line + "\n" : before + line + "\n");
        EXPECT_EQ(fs::exists(Folder() / "history.jsonl.1"), c.rotated);
        EXPECT_EQ(Old(), c.rotated ? before : "");
    }
}

TEST_F(HistoryTest, AHistoryThatCannotBeWrittenGivesOneWarningAndKeepsItsLines)
{
    // A file where the state folder should be.
    Write(Path("file"), "x");
    ::setenv("XDG_STATE_HOME", Path("file").c_str(), 1);
    const std::string notAFolder = AppendHistory(Record());
    EXPECT_EQ(notAFolder.rfind(kNotInHistory, 0), 0u) << notAFolder;
    EXPECT_NE(notAFolder.find("Cannot create \"" + (Path("file") / "tarvel").string() + "\": Not a directory"),
        std::string::npos)
        << notAFolder;

    // A folder where the history should be.
    ::setenv("XDG_STATE_HOME", Path("state").c_str(), 1);
    fs::create_directories(Folder() / "history.jsonl");
    const std::string folder = AppendHistory(Record());
    EXPECT_NE(
        folder.find("Cannot open \"" + (Folder() / "history.jsonl").string() + "\": Is a directory"), std::string::npos)
        << folder;
    fs::remove_all(Folder());

    // A disk that fills up half-way through the line: the half line is taken back.
    ASSERT_EQ(AppendHistory(Record()), "");
    const std::string before = Current();
    {
        const FileSizeLimit limit(before.size() + 40);
        const std::string full = AppendHistory(Record());
        EXPECT_NE(full.find("Cannot write \"" + (Folder() / "history.jsonl").string() + "\": File too large"),
            std::string::npos)
            << full;
    }
    EXPECT_EQ(Current(), before);

    // Another process holds the lock. Stopped, it is not waited for.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open((Folder() / "history.lock").c_str(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "h", 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::kill(holder, SIGSTOP);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
    const std::string locked = AppendHistory(Record());
    EXPECT_NE(locked.find("Cannot lock \"" + (Folder() / "history.lock").string() + "\": process "
                  + std::to_string(holder) + " holds it and is stopped"),
        std::string::npos)
        << locked;
    EXPECT_EQ(Current(), before);
    // Running, it is waited for as long as it holds the lock, and the wait is said: here the notice
    // ends the holder, and the record goes in.
    ::kill(holder, SIGCONT);
    std::string said;
    SetHistoryWaitNotice([&](const std::string& notice) {
        said = notice;
        ::kill(holder, SIGKILL);
    });
    EXPECT_EQ(AppendHistory(Record()), "");
    SetHistoryWaitNotice({});
    EXPECT_NE(said.find("which process " + std::to_string(holder) + " holds"), std::string::npos) << said;
    EXPECT_EQ(::waitpid(holder, &status, 0), holder);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(Current(), before + HistoryLine(Record()) + "\n");
    EXPECT_EQ(AppendHistory(Record()), "");
}

// `work` in a child process that a hang cannot keep: true when it returned true. The alarm is
// there for a run that would otherwise never end (a FIFO opened for writing without a reader), not
// to time anything.
bool InChild(const std::function<bool()>& work)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(HistoryTest, PlantedFilesAreRefusedWithoutWaitingOnThemOrFollowingThem)
{
    const fs::path notes = Path("notes.txt");
    enum class Plant { Fifo, Link };
    struct Case {
        const char* name;
        Plant plant;
        bool read;  // whether reading the history meets it too
    };
    const Case cases[] = {
        {"history.jsonl", Plant::Fifo, true},
        {"history.jsonl", Plant::Link, true},
        {"history.lock", Plant::Fifo, false},
        {"history.lock", Plant::Link, false},
        {"history.jsonl.1", Plant::Link, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.plant == Plant::Fifo ? " as a FIFO" : " as a link"));
        fs::remove_all(Folder());
        MakeFolder();
        Write(notes, "the victim's notes\n");
        const fs::path planted = Folder() / c.name;
        if (c.plant == Plant::Fifo)
            ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        else
            fs::create_symlink(notes, planted);
        const std::string refused = "Cannot open \"" + planted.string() + "\": it is not a regular file";
        if (std::string(c.name) != "history.jsonl.1") {
            EXPECT_TRUE(InChild([&] { return AppendHistory(Record()).find(refused) != std::string::npos; }));
            EXPECT_EQ(Read(notes), "the victim's notes\n");
        }
        EXPECT_TRUE(InChild([&] {
            const LastJobs history = AllJobs();
            return c.read ? history.error == refused : history.error.empty();
        }));
    }
}

TEST_F(HistoryTest, AFolderThatOthersMayWriteOrOwnIsRefused)
{
    const std::string refused = "Cannot use \"" + Folder().string() + "\": another user owns it or may write to it";
    MakeFolder();
    for (const fs::perms shared : {fs::perms::group_write, fs::perms::others_write}) {
        fs::permissions(Folder(), fs::perms::owner_all | shared);
        EXPECT_NE(AppendHistory(Record()).find(refused), std::string::npos);
        EXPECT_EQ(AllJobs().error, refused);
    }
    fs::permissions(Folder(), fs::perms::owner_all);
    EXPECT_EQ(AppendHistory(Record()), "");
    EXPECT_FALSE(Current().empty());

    // A link planted as the folder, to a folder of this user's.
    fs::remove_all(Folder());
    fs::create_directories(Path("elsewhere"));
    fs::create_symlink(Path("elsewhere"), Folder());
    EXPECT_NE(
        AppendHistory(Record()).find("Cannot use \"" + Folder().string() + "\": it is a link"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(Path("elsewhere")));

    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder another owner";
    fs::remove(Folder());
    MakeFolder();
    ASSERT_EQ(::chown(Folder().c_str(), 65534, 65534), 0);
    EXPECT_NE(AppendHistory(Record()).find(refused), std::string::npos);
    EXPECT_FALSE(fs::exists(Folder() / "history.jsonl"));
}

TEST_F(HistoryTest, ALineCutShortIsEndedBeforeTheNextRecord)
{
    MakeFolder();
    // What a power loss leaves: the end of the last line never reached the disk.
    Write(Folder() / "history.jsonl", "{\"first\": 1}\n{\"second\": ");
    EXPECT_EQ(AppendHistoryLine(Folder(), "{\"third\": 3}"), "");
    EXPECT_EQ(Current(), "{\"first\": 1}\n{\"second\": \n{\"third\": 3}\n");
    const LastJobs history = AllJobs();
    EXPECT_EQ(Lines(history), (std::vector<std::string>{"{\"first\": 1}", "{\"third\": 3}"}));
    EXPECT_EQ(history.skipped, std::vector<std::string>{"history.jsonl:2"});
}

TEST_F(HistoryTest, ProcessesAppendingAtOnceLeaveWholeLinesAndNoFilePastTheLimit)
{
    constexpr int kWriters = 4;
    constexpr int kLines = 300;
    constexpr uint64_t kLimit = 8 * 1024;
    std::vector<pid_t> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            bool ok = true;
            for (int n = 0; n < kLines; ++n) {
                const std::string line = "{\"writer\": " + std::to_string(writer) + ", \"n\": " + std::to_string(n)
                    + ", \"pad\": \"" + std::string(50 + 7 * writer, 'p') + "\"}";
                // However long the others hold the lock, a writer waits for it.
                ok = AppendHistoryLine(Folder(), line, kLimit).empty() && ok;
            }
            ::_exit(ok ? 0 : 1);
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<int> last(kWriters, -1);
    for (const std::string& text : {Old(), Current()}) {
        EXPECT_LE(text.size(), kLimit);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        for (size_t start = 0; start < text.size();) {
            const size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            const std::optional<JsonObject> object = ParseFlatJsonObject(line);
            ASSERT_TRUE(object) << line;
            const int writer = std::stoi(object->at("writer").text);
            const int n = std::stoi(object->at("n").text);
            EXPECT_EQ(object->at("pad").text, std::string(50 + 7 * writer, 'p'));
            // Each writer's lines stay in the order it wrote them, across the rotation.
            EXPECT_GT(n, last.at(size_t(writer))) << line;
            last[size_t(writer)] = n;
        }
    }
}

TEST_F(HistoryTest, ReadingTakesTheOldFileFirst)
{
    EXPECT_TRUE(AllJobs().jobs.empty());
    EXPECT_EQ(AllJobs().error, "");
    MakeFolder();
    Write(Folder() / "history.jsonl.1", "{\"a\": 1}\n{\"b\": 2}\n");
    Write(Folder() / "history.jsonl", "{\"c\": 3}\n\n{\"d\": 4}");
    const LastJobs history = AllJobs();
    EXPECT_EQ(history.error, "");
    EXPECT_EQ(history.path, Folder() / "history.jsonl");
    EXPECT_EQ(Lines(history), (std::vector<std::string>{"{\"a\": 1}", "{\"b\": 2}", "{\"c\": 3}", "{\"d\": 4}"}));
}

}  // namespace

namespace {

// A journal of the test's own: a datagram socket bound where the job's entry is sent.
class JournalListener {
public:
    explicit JournalListener(const fs::path& path)
        : m_path(path)
        , m_socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        m_bound = ::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        // Room for the test's big entry, which must still come as a memfd.
        const int size = 1 << 20;
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~JournalListener() { ::close(m_socket); }
    bool Bound() const { return m_bound; }

    // The next entry, from its datagram or from the memfd passed with an empty one.
    std::string Receive() const
    {
        std::string text(1 << 20, '\0');
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        iovec part{text.data(), text.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(m_socket, &message, MSG_DONTWAIT);
        if (got < 0)
            return {};
        text.resize(size_t(got));
        if (const cmsghdr* rights = CMSG_FIRSTHDR(&message); rights && rights->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
            text.assign(1 << 20, '\0');
            text.resize(size_t(std::max<ssize_t>(::pread(fd, text.data(), text.size(), 0), 0)));
            ::close(fd);
        }
        return text;
    }

private:
    fs::path m_path;
    int m_socket;
    bool m_bound = false;
};

}  // namespace

TEST_F(HistoryTest, AJobGoesToTheJournalWithTheRecordsKeysAsFields)
{
    // A journal listening on a socket of this test's own, as the machine's listens on /run/systemd.
    const JournalListener journal(Path("journal.socket"));
    ASSERT_TRUE(journal.Bound());
    const ScopedVariable socket("TARVEL_JOURNAL_SOCKET", Path("journal.socket").string());
    JobRecorder job("tarvel-cli", "1.0.0.1", kUpdateJob, "fw.bin");
    job.record.splicer = "001:005";
    job.record.serial = "SN-B7";
    job.record.port = "1-1.4";
    job.record.mode = 2;
    job.record.bytes = 200;
    job.record.of = 4;
    job.record.blocks = 3;
    EXPECT_EQ(job.Keep(JobResult::Failed, "error writing: the splicer is gone"), "");
    const std::string entry = journal.Receive();
    for (const char* field : {"MESSAGE=firmware update of fw.bin with SN-B7 (001:005): failed: error writing: the "
                              "splicer is gone\n",
             "MESSAGE_ID=7988c945f815470e9a2bf0972787cc1a\n", "PRIORITY=3\n", "SYSLOG_IDENTIFIER=tarvel-cli\n",
             "TARVEL_SPLICER=001:005\n", "TARVEL_SERIAL=SN-B7\n", "TARVEL_PORT=1-1.4\n", "TARVEL_JOB=update\n",
             "TARVEL_MODE=2\n", "TARVEL_FILE=fw.bin\n", "TARVEL_BYTES=200\n", "TARVEL_BLOCKS=3\n", "TARVEL_OF=4\n",
             "TARVEL_RESULT=failed\n", "TARVEL_RETRIES=0\n", "TARVEL_VERSION=1.0.0.1\n"})
        EXPECT_NE(entry.find(field), std::string::npos) << field << " not in\n" << entry;
    // No sha256 was carried: the field is left out, not sent empty.
    EXPECT_EQ(entry.find("TARVEL_SHA256"), std::string::npos) << entry;

    // An entry too big for one datagram comes whole, as a memfd.
    JobRecorder big("Tarvel", "1.0.0.1", kReadFrameJob, "frame.bin");
    const std::string cause(300000, 'c');
    big.Keep(JobResult::Stopped, cause);
    const std::string bigEntry = journal.Receive();
    EXPECT_NE(bigEntry.find("TARVEL_CAUSE=" + cause + "\n"), std::string::npos);
    EXPECT_NE(bigEntry.find("PRIORITY=5\n"), std::string::npos);
}

TEST(JournalTest, TextThatIsNotPrintableGoesInTheBinarySafeForm)
{
    const std::string fields = JournalFieldsText({{"A", "plain"}, {"B", "two\nlines"}, {"C", std::string("\xFF", 1)}});
    EXPECT_EQ(fields, std::string("A=plain\nB\n\x09\0\0\0\0\0\0\0two\nlines\nC\n\x01\0\0\0\0\0\0\0\xFF\n", 40));

    // The export format: the record's time as the entry's own, then its fields and an empty line.
    const std::optional<JsonObject> record = ParseFlatJsonObject(
        R"({"time": "2026-03-04T05:06:07Z", "program": "Tarvel", "splicer": null, "job": "read-frame", )"
        R"("file": "f.bin", "result": "done", "blocks": 4800, "of": 4800})");
    ASSERT_TRUE(record);
    const std::string entry = ExportEntry(*record);
    EXPECT_TRUE(entry.starts_with("__REALTIME_TIMESTAMP=1772600767000000\nMESSAGE=frame read-back of f.bin: done\n"))
        << entry;
    EXPECT_TRUE(entry.ends_with("TARVEL_OF=4800\nTARVEL_RESULT=done\n\n")) << entry;
    EXPECT_EQ(entry.find("TARVEL_SPLICER"), std::string::npos) << entry;
    // A record without a time it can read makes no entry.
    EXPECT_EQ(ExportEntry(*ParseFlatJsonObject(R"({"time": "yesterday", "job": "update"})")), "");
}

TEST_F(HistoryTest, AJobIsOneRecordFromItsBegunLineAndReadsAsInterruptedWhenItNeverEnded)
{
    JobRecorder ended("tarvel-cli", "1.0.0.1", kUpdateJob, "a.bin");
    JobRecorder running("tarvel-cli", "1.0.0.1", kUpdateJob, "b.bin");
    EXPECT_NE(ended.record.id, running.record.id);
    EXPECT_EQ(ended.record.id.size(), 32u);
    EXPECT_EQ(ended.Begin(), "");
    EXPECT_EQ(running.Begin(), "");
    EXPECT_EQ(running.Begin(), "");  // once only
    EXPECT_EQ(ended.Keep(JobResult::Done), "");
    {
        // A job whose process died: its begun line, and no lock held any more.
        JobRecorder killed("tarvel-cli", "1.0.0.1", kReadFrameJob, "c.bin");
        EXPECT_EQ(killed.Begin(), "");
    }
    // Lines of older Tarvels have no id; a damaged line is left out with its number.
    const std::string old = R"({"time": "2025-01-01T00:00:00Z", "job": "update", "file": "old.bin", "result": "done"})";
    AppendHistoryLine(Folder(), old);
    AppendHistoryLine(Folder(), R"({"time": "2025-01-01T00:00:0)");

    // As written: two begun lines, a's last line, c's begun line, the old record, the cut line.
    std::vector<std::string> written;
    for (std::istringstream file(Current()); written.emplace_back(), std::getline(file, written.back());)
        continue;
    written.pop_back();
    ASSERT_EQ(written.size(), 6u);
    const std::string endedLine = written[2];
    const LastJobs history = AllJobs();
    EXPECT_EQ(history.skipped, std::vector<std::string>{"history.jsonl:6"});
    EXPECT_EQ(
        SkippedLinesText(history.skipped), "lines of the history that are not records were left out: history.jsonl:6");
    ASSERT_EQ(history.jobs.size(), 4u);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const HistoryJob& job : history.jobs)
        seen.emplace_back(job.fields.at("file").text, job.fields.at("result").text);
    // The line as kept, its word put right where the job never ended.
    EXPECT_NE(history.jobs[2].line.find(R"("result": "interrupted")"), std::string::npos) << history.jobs[2].line;
    EXPECT_EQ(history.jobs[1].line, endedLine);
    // In the order the jobs ended, one that did not where it began; the one still running in this
    // process is not called interrupted.
    EXPECT_EQ(seen,
        (std::vector<std::pair<std::string, std::string>>{
            {"b.bin", "running"}, {"a.bin", "done"}, {"c.bin", "interrupted"}, {"old.bin", "done"}}));

    // Once the job's process ends without its last line, it is interrupted too.
    {
        JobRecorder gone = std::move(running);
    }
    EXPECT_EQ(AllJobs().jobs[0].fields.at("result").text, "interrupted");
}

// Read from the end, the last jobs are the same as the whole history's, whatever the lines between
// them: pieces of 64 KiB cut lines anywhere, empty lines and a line cut short are numbered as the
// files have them, and a begun line gives way to its job's last line.
TEST_F(HistoryTest, TheLastJobsReadFromTheEndAreTheWholeHistorysLast)
{
    MakeFolder();
    std::string old;
    std::string current;
    std::mt19937 random(7);
    std::string pending;
    std::vector<std::string> skipped;
    for (int n = 0; n < 3000; ++n) {
        std::string& file = n < 1200 ? old : current;
        const std::string id = "id" + std::to_string(n);
        const std::string pad(random() % 90, 'x');
        const std::string head = R"({"time": "2026-01-01T00:00:00Z", "id": ")" + id + R"(", "file": ")" + pad + "\", ";
        // Some jobs never end, some lines are damaged or empty, older ones have no id.
        if (n % 7 != 3)
            file += head + R"("result": "begun", "seconds": 0.000})" + "\n";
        if (n % 11 == 5)
            file += "\n";
        if (n % 13 == 6) {
            skipped.push_back(std::string(n < 1200 ? "history.jsonl.1:" : "history.jsonl:")
                + std::to_string(std::count(file.begin(), file.end(), '\n') + 1));
            file += "{\"cut\": \n";
        }
        // Jobs of an update --all end in another order than they began.
        file += pending;
        pending.clear();
        if (n % 5 != 1)
            (n % 17 == 0 ? pending : file) += head + R"("result": "done", "seconds": 1.000})" + "\n";
    }
    Write(Folder() / "history.jsonl.1", old);
    Write(Folder() / "history.jsonl", current + R"({"time": "2026-01-01T00:00:00Z", "cut sh)");

    skipped.push_back("history.jsonl:" + std::to_string(std::count(current.begin(), current.end(), '\n') + 1));
    const std::vector<std::string> all = JobLines(old + current);
    for (const size_t wanted : {size_t{1}, size_t{5}, size_t{900}, size_t{100000}}) {
        SCOPED_TRACE(wanted);
        const LastJobs last = LastJobsOfHistory(wanted, [](const JsonObject&) { return true; });
        EXPECT_EQ(last.error, "");
        ASSERT_EQ(last.jobs.size(), std::min(wanted, all.size()));
        for (size_t k = 0; k < last.jobs.size(); ++k)
            EXPECT_EQ(last.jobs[k].line, all[all.size() - last.jobs.size() + k]) << k;
        if (wanted == 100000)
            EXPECT_EQ(last.skipped, skipped);
    }
    // A filter keeps the last jobs it takes, however far back they are.
    const LastJobs filtered = LastJobsOfHistory(2, [](const JsonObject& job) { return job.at("id").text == "id10"; });
    ASSERT_EQ(filtered.jobs.size(), 1u);
    EXPECT_EQ(filtered.jobs[0].fields.at("result").text, "done");
}
