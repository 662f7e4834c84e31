// SPDX-License-Identifier: Apache-2.0
// tarvel-cli at the edges a careful user finds: pipes, devices, FIFOs, names that are not UTF-8,
// outputs that are an input, links planted in shared folders. Whole processes run with byte
// arguments (no toolkit in between), the simulated splicer preloaded.

#include "formats/FrameFormat.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Result {
    int status = -1;
    std::string err;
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
        int in[2];
        int err[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(err), 0);
        const std::string transcript = Path("transcript.txt").string();
        const std::string state = Path("state").string();
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::close(in[1]);
            ::close(err[0]);
            ::setenv("LD_PRELOAD", TARVEL_SIM_LIBRARY, 1);
            ::setenv("TARVEL_SIM_TRANSCRIPT", transcript.c_str(), 1);
            ::setenv("XDG_STATE_HOME", state.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(TARVEL_CLI)};
            for (const std::string& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            ::execv(TARVEL_CLI, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(err[1]);
        std::thread feeder([fd = in[1], &input] {
            for (size_t done = 0; done < input.size();) {
                const ssize_t written = ::write(fd, input.data() + done, input.size() - done);
                if (written <= 0)
                    break;
                done += static_cast<size_t>(written);
            }
            ::close(fd);
        });
        Result result;
        char buffer[4096];
        for (ssize_t got; (got = ::read(err[0], buffer, sizeof buffer)) > 0;)
            result.err.append(buffer, static_cast<size_t>(got));
        ::close(err[0]);
        feeder.join();
        int status = 0;
        ::waitpid(child, &status, 0);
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

}  // namespace
