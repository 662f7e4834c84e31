// SPDX-License-Identifier: Apache-2.0
// A bench of emulated splicers (tarvel-splicer-emu) seen through the real libusb 0.1 by bus_probe:
// several device nodes, each answering its own usbfs requests, nodes that appear while the
// program runs, and claims refused on a chosen node; and tarvel-cli update --all on such a bench.

#include "support/TerminalRun.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ProbeRun {
    int status = -1;
    std::vector<std::string> out;
    std::vector<std::string> requests;  // the emulator's log of usbfs requests
};

std::vector<std::string> Lines(const fs::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// bus_probe with `steps` under the emulator with `options`.
ProbeRun Emulated(const std::string& options, const std::string& steps)
{
    const fs::path dir = fs::temp_directory_path() / ("tarvel-emu-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string command = TARVEL_SPLICER_EMU " --log " + (dir / "requests.txt").string() + " " + options
        + " -- " TARVEL_BUS_PROBE " " + steps + " >" + (dir / "out.txt").string() + " 2>&1";
    ProbeRun run;
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = Lines(dir / "out.txt");
    run.requests = Lines(dir / "requests.txt");
    fs::remove_all(dir);
    return run;
}

class EmulatedBench : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(TARVEL_SPLICER_EMU).empty())
            GTEST_SKIP() << "tarvel-splicer-emu was not built: pkg-config found no umockdev-1.0";
        static const int probe = Emulated("", "").status;
        if (probe != 0)
            GTEST_SKIP() << "umockdev cannot run a program here";
    }
};

TEST_F(EmulatedBench, EachNodeAnswersForItsOwnSplicer)
{
    struct Case {
        const char* name;
        std::string options;
        std::vector<std::string> out;
        std::vector<std::string> claims;  // the CLAIMINTERFACE lines of the request log, in order
    };
    const Case cases[] = {
        {"three splicers", "--splicers 3", {"scan 3", "001:002 ok", "001:003 ok", "001:004 ok"},
            {"001/002 CLAIMINTERFACE 0 -> 0", "001/003 CLAIMINTERFACE 0 -> 0", "001/004 CLAIMINTERFACE 0 -> 0"}},
        {"no permission on one node, the claim held by another program on another",
            "--splicers 3 --device-fail 001/003:claim=EACCES --claim-held 001/004",
            {"scan 3", "001:002 ok", "001:003 claim -13: could not claim interface 0: Permission denied",
                "001:004 claim -16: could not claim interface 0: Device or resource busy"},
            {"001/002 CLAIMINTERFACE 0 -> 0", "001/003 CLAIMINTERFACE 0 -> -1 EACCES",
                "001/004 CLAIMINTERFACE 0 -> -1 EBUSY"}},
        {"a device's failure written after it, on the second bus", "--devices '4711:2221;4711:2221@claim=EBUSY'",
            {"scan 2", "001:002 ok", "002:002 claim -16: could not claim interface 0: Device or resource busy"},
            {"001/002 CLAIMINTERFACE 0 -> 0", "002/002 CLAIMINTERFACE 0 -> -1 EBUSY"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun run = Emulated(c.options, "scan claim");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        std::vector<std::string> claims;
        for (const std::string& line : run.requests)
            if (line.find(" CLAIMINTERFACE ") != std::string::npos)
                claims.push_back(line);
        EXPECT_EQ(claims, c.claims);
    }
}

TEST_F(EmulatedBench, AWriteFailingOnOneNodeLeavesTheOtherAlone)
{
    const ProbeRun run = Emulated("--devices 4711:2221@write=0:1:EPIPE,4711:2221", "scan write 2 64 aa");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, (std::vector<std::string>{"scan 2", "001:002 write -32 64", "001:003 write 64 64"}));
}

TEST_F(EmulatedBench, NodesAppearWhileTheProgramScans)
{
    // Long enough that the probe's first scan comes before the nodes under any load.
    const ProbeRun run = Emulated("--splicers 3 --appear-after 3000", "scan scan-until 3 60000 claim");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, (std::vector<std::string>{"scan 0", "scan 3", "001:002 ok", "001:003 ok", "001:004 ok"}));
}

TEST_F(EmulatedBench, MalformedDeviceOptionsStopTheEmulator)
{
    struct Case {
        std::string options;
        std::string message;
    };
    const Case cases[] = {
        {"--device-fail 001/009:claim=EBUSY", "there is no device 001/009"},
        {"--claim-held 1/2", "'1/2' is not BBB/DDD"},
        {"--device-fail 001/002", "--device-fail takes BBB/DDD:FAILURE"},
        {"--device-fail 001/002:claim=EWHAT", "unknown error 'EWHAT'"},
        {"--splicers x", "--splicers takes a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const ProbeRun run = Emulated(c.options, "scan");
        EXPECT_EQ(run.status, 125);
        ASSERT_FALSE(run.out.empty());
        EXPECT_NE(run.out.front().find(c.message), std::string::npos) << run.out.front();
    }
}

TEST_F(EmulatedBench, UpdateAllAnswersCtrlCAtOnceWhileOneSplicerHangs)
{
    const fs::path dir = fs::temp_directory_path() / ("tarvel-emu-all-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path update = dir / "u.bin";
    std::ofstream(update, std::ios::binary) << std::string(64 * 200, 'u');
    const fs::path requests = dir / "requests.txt";
    const fs::path pidFile = dir / "cli.pid";
    // The attempts at the second splicer's header never complete, and libusb waits out each one's
    // 500 s. (The header, since another process's bus scan opens the node and so restarts the
    // emulator's count of transfers.)
    TerminalRun run(
        {TARVEL_SPLICER_EMU, "--log", requests.string(), "--splicers", "2", "--device-fail", "001/003:write=0:3:hang",
            "--", "/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$1\" update --all \"$2\"", pidFile.string(), TARVEL_CLI,
            update.string()},
        {}, (dir / "out.txt").string());
    const auto logged = [&](const std::string& text) {
        const std::vector<std::string> lines = Lines(requests);
        return std::count(lines.begin(), lines.end(), text);
    };
    const std::string hanging = "001/003 SUBMITURB 0x02 64 -> 0 (never completes)";
    ASSERT_TRUE(run.WaitFor([&] { return logged(hanging) == 1; })) << run.Screen();
    const std::vector<std::string> pid = Lines(pidFile);
    ASSERT_EQ(pid.size(), 1u);
    ::kill(std::stoi(pid[0]), SIGINT);
    const std::string said = "tarvel-cli: 001:003  stopping when the current transfer attempt ends, which can take up "
                             "to 500 s; no retry follows.";
    EXPECT_TRUE(run.WaitFor([&] { return run.Screen().find(said) != std::string::npos; })) << run.Screen();
    // Said while the attempt still hangs: libusb has not yet given it up.
    EXPECT_EQ(logged("001/003 DISCARDURB -> 0"), 0);
    ::kill(std::stoi(pid[0]), SIGINT);
    EXPECT_EQ(run.Wait(), 130);
    const std::vector<std::string> out = Lines(dir / "out.txt");
    EXPECT_NE(std::find(out.begin(), out.end(),
                  "001:003  failed: quitting at once; the kernel releases the splicer's interface as the process ends"),
        out.end());
    // No further attempt followed the stop.
    EXPECT_EQ(logged(hanging), 1);
    fs::remove_all(dir);
}

}  // namespace
