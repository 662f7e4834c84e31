// SPDX-License-Identifier: Apache-2.0
// A bench of emulated splicers (tarvel-splicer-emu) seen through the real libusb 0.1 by bus_probe:
// several device nodes, each answering its own usbfs requests, nodes that appear while the
// program runs, and claims refused on a chosen node; and tarvel-cli update --all on such a bench.

#include "support/BusProbe.h"
#include "support/EmulatorStatus.h"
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
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// `script` run by sh under the emulator with `options`; $PROBE names bus_probe, and the emulator
// logs its usbfs requests into the run's log.
ProbeRun EmulatedScript(const std::string& options, const std::string& script)
{
    return RunProbeCommand(TARVEL_SPLICER_EMU " --log \"$LOG\" " + options + " -- sh -c '" + script + "'", true);
}

// bus_probe with `steps` under the emulator with `options`.
ProbeRun Emulated(const std::string& options, const std::string& steps)
{
    return EmulatedScript(options, "$PROBE " + steps);
}

class EmulatedBench : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string unavailable = EmulatorUnavailable(); !unavailable.empty())
            SKIP_TIER(unavailable);
    }

    // tarvel-cli with `arguments` on a terminal under the emulator with `options`, logging its usbfs
    // requests into Requests(); its stdout goes into dir/out.txt, and its pid into dir/cli.pid for
    // Signal. `environment` as TerminalRun takes it.
    std::unique_ptr<TerminalRun> CliUnderEmulator(const std::vector<std::string>& options,
        const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) const
    {
        fs::remove(Requests());
        std::vector<std::string> argv = {TARVEL_SPLICER_EMU, "--log", Requests().string()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(),
            {"--", "/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$@\"", (Dir() / "cli.pid").string(), TARVEL_CLI});
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<TerminalRun>(argv, environment, (Dir() / "out.txt").string());
    }
    // Sends `signal` to the tarvel-cli that CliUnderEmulator started.
    void Signal(int signal) const
    {
        const std::vector<std::string> pid = FileLines(Dir() / "cli.pid");
        ASSERT_EQ(pid.size(), 1u);
        ::kill(std::stoi(pid[0]), signal);
    }
    // How many lines of the usbfs requests logged are `text`.
    long Logged(const std::string& text) const
    {
        const std::vector<std::string> lines = FileLines(Requests());
        return std::count(lines.begin(), lines.end(), text);
    }
    const fs::path& Dir() const { return m_folder.path(); }
    fs::path Requests() const { return Dir() / "requests.txt"; }

private:
    TempFolder m_folder;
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
        for (const std::string& line : run.log)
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
        {"--devices 4711:2221@port=2-1", "unknown device item 'port=2-1'"},
        {"--appear-after 2000 --devices 4711:2221@replug=1000", "replugged (replug=MS) only after it has appeared"},
        {"--devices 4711:2221,4711:2221@plug=3000@unplug=1000",
            "'4711:2221@plug=3000@unplug=1000' plugs, replugs and unplugs the device out of order"},
        {"--devices 4711:2221@unplug=later", "bad number in '4711:2221@unplug=later'"},
        {"--devices 4711:2221@port=1-1@unplug=2000,4711:2221@port=1-1@plug=1000", "are in port 1-1 at once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const ProbeRun run = Emulated(c.options, "scan");
        EXPECT_EQ(run.status, 125);
        ASSERT_FALSE(run.out.empty());
        EXPECT_NE(run.out.front().find(c.message), std::string::npos) << run.out.front();
    }
}

TEST_F(EmulatedBench, ARefusedClaimFailsTheTransfersThatFollowIt)
{
    const ProbeRun run = Emulated("--splicers 4 --device-fail 001/002:claim=EACCES --device-fail 001/003:claim=EPERM "
                                  "--claim-held 001/004 --device-fail 001/005:claim=EIO",
        "scan open send 2 64 aa close");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
        (std::vector<std::string>{"scan 4", "001:002 claim -13", "001:003 claim -1", "001:004 claim -16",
            "001:005 claim -5", "001:002 write -13 -13", "001:003 write -1 -1", "001:004 write -16 -16",
            "001:005 write 64 64", "001:002 release 0", "001:003 release 0", "001:004 release 0",
            "001:005 release 0"}));
}

TEST_F(EmulatedBench, OneProcessHoldsTheInterfaceUntilItReleasesItOrEnds)
{
    // The first holds the splicer until the file "go" is there; the second tries meanwhile, the
    // third after the release. The fourth ends holding it; the fifth comes after it.
    const ProbeRun run = EmulatedScript("",
        "$PROBE scan open wait-file go close >first.txt & "
        "until grep -qs \"claim\\|null\\|scan 0\" first.txt; do sleep 0.05; done; "
        "$PROBE scan open send 2 64 aa close; touch go; wait; cat first.txt; "
        "$PROBE scan open send 1 64 aa close; "
        "$PROBE scan open; "
        "$PROBE scan open send 1 64 aa close");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
        (std::vector<std::string>{"scan 1", "001:002 claim -16", "001:002 write -16 -16", "001:002 release 0", "scan 1",
            "001:002 claim 0", "001:002 release 0",  // the first
            "scan 1", "001:002 claim 0", "001:002 write 64", "001:002 release 0",  // after the release
            "scan 1", "001:002 claim 0",  // ends without a release
            "scan 1", "001:002 claim 0", "001:002 write 64", "001:002 release 0"}));
    std::vector<std::string> refused;
    for (const std::string& line : run.log)
        if (line.find("EBUSY") != std::string::npos)
            refused.push_back(line);
    EXPECT_EQ(refused,
        (std::vector<std::string>{"001/002 CLAIMINTERFACE 0 -> -1 EBUSY", "001/002 SUBMITURB 0x02 64 -> -1 EBUSY",
            "001/002 SUBMITURB 0x02 64 -> -1 EBUSY"}));
}

TEST_F(EmulatedBench, SplicersVanishFromTheBusAndFailTheirTransfers)
{
    struct Case {
        const char* name;
        std::string options;
        std::string steps;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"after two transfers of each", "--splicers 2 --vanish-after-transfers 2", "scan write 3 64 aa scan",
            {"scan 2", "001:002 write 64 64 -19", "001:003 write 64 64 -19", "scan 0"}},
        // Long enough that the probe's first scan comes before the unplug under any load.
        {"some time after the start, while open and idle", "--vanish-after 3000",
            "scan open scan-until 0 60000 send 1 64 aa close",
            {"scan 1", "001:002 claim 0", "scan 0", "001:002 write -19", "001:002 release -19"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun run = Emulated(c.options, c.steps);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_NE(std::find(run.log.begin(), run.log.end(), "001/002 unplugged"), run.log.end());
    }
}

TEST_F(EmulatedBench, ASplicerKeepsItsSerialAndPortWhenReplugged)
{
    // sysfs as the kernel keeps it: /sys/dev/char/189:MINOR leads to the folder named after the USB port path,
    // which holds the serial string. Long enough that the first look comes before the replug under any load.
    const ProbeRun run = EmulatedScript("--devices 4711:2221@serial=SN-B7@port=1-1.4@replug=3000,4711:2221",
        "for minor in 1 2; do readlink /sys/dev/char/189:$minor; cat /sys/dev/char/189:$minor/serial "
        "2>/dev/null || echo no serial; done; "
        "until [ -e /sys/dev/char/189:3 ]; do sleep 0.05; done; "
        "readlink /sys/dev/char/189:3; cat /sys/dev/char/189:3/serial; "
        "[ -e /dev/bus/usb/001/002 ] || echo 001/002 gone; $PROBE scan");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
        (std::vector<std::string>{"../../devices/usb1/1-1.4", "SN-B7", "../../devices/usb1/1-2", "no serial",
            "../../devices/usb1/1-1.4", "SN-B7", "001/002 gone", "scan 2"}));
    EXPECT_NE(std::find(run.log.begin(), run.log.end(), "001/002 unplugged"), run.log.end());
}

TEST_F(EmulatedBench, ASplicerPulledOutAndPluggedInLaterAsTwoEntries)
{
    // The splicer is pulled out T after the start, while a program has it open, and plugged in
    // again half a second later: a new node at the next number, the same serial and port. The
    // first scan must come before T: a machine too slow for that gets a longer T.
    for (int t = 1000;; t *= 4) {
        ASSERT_LT(t, 100000) << "no scan came before the unplug";
        const std::string same = "4711:2221@serial=SN-B7@port=1-1.4";
        const std::string devices
            = same + "@unplug=" + std::to_string(t) + "," + same + "@plug=" + std::to_string(t + 500);
        const ProbeRun run = EmulatedScript("--devices " + devices,
            "$PROBE scan open wait-file plugged send 1 64 aa close >first.txt & "
            "until [ -e /sys/dev/char/189:2 ]; do sleep 0.05; done; touch plugged; wait; cat first.txt; "
            "readlink /sys/dev/char/189:2; cat /sys/dev/char/189:2/serial; "
            "[ -e /dev/bus/usb/001/002 ] || echo 001/002 gone; $PROBE scan claim");
        if (run.status == 0 && std::find(run.out.begin(), run.out.end(), "001:002 claim 0") == run.out.end())
            continue;
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out,
            (std::vector<std::string>{"scan 1", "001:002 claim 0", "001:002 write -19", "001:002 release -19",
                "../../devices/usb1/1-1.4", "SN-B7", "001/002 gone", "scan 1", "001:003 ok"}));
        EXPECT_NE(std::find(run.log.begin(), run.log.end(), "001/002 unplugged"), run.log.end());
        break;
    }
}

TEST_F(EmulatedBench, AFolderForTheTestbedThatCannotBeMadeIsNamed)
{
    const TempFolder folder;
    const fs::path& dir = folder.path();
    std::ofstream(dir / "file") << "not a folder";
    struct Case {
        std::string tmpdir;
        std::string reason;
    };
    const Case cases[] = {
        {"/nonexistent", "No such file or directory"},
        {(dir / "file").string(), "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpdir);
        const std::string command
            = "TMPDIR=" + c.tmpdir + " " TARVEL_SPLICER_EMU " -- true 2>" + (dir / "err.txt").string();
        const int raw = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), 125);
        EXPECT_EQ(FileLines(dir / "err.txt"),
            std::vector<std::string>{"tarvel-splicer-emu: cannot make the emulated devices' folder in '" + c.tmpdir
                + "' (TMPDIR): " + c.reason});
    }
}

TEST_F(EmulatedBench, UpdateAllAnswersCtrlCAtOnceWhileOneSplicerHangs)
{
    const fs::path update = Dir() / "u.bin";
    std::ofstream(update, std::ios::binary) << std::string(64 * 200, 'u');
    // The attempts at the second splicer's header never complete, and libusb waits out each one's
    // 500 s. (The header, since another process's bus scan opens the node and so restarts the
    // emulator's count of transfers.)
    const std::unique_ptr<TerminalRun> cli = CliUnderEmulator(
        {"--splicers", "2", "--device-fail", "001/003:write=0:3:hang"}, {"update", "--all", update.string()});
    TerminalRun& run = *cli;
    const std::string hanging = "001/003 SUBMITURB 0x02 64 -> 0 (never completes)";
    ASSERT_TRUE(run.WaitFor([&] { return Logged(hanging) == 1; })) << run.Screen();
    Signal(SIGINT);
    const std::string said = "tarvel-cli: 001:003  stopping when the current transfer attempt ends, which can take up "
                             "to 500 s; no retry follows.";
    EXPECT_TRUE(run.WaitFor([&] { return run.Screen().find(said) != std::string::npos; })) << run.Screen();
    // Said while the attempt still hangs: libusb has not yet given it up.
    EXPECT_EQ(Logged("001/003 DISCARDURB -> 0"), 0);
    Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 130);
    const std::vector<std::string> out = FileLines(Dir() / "out.txt");
    EXPECT_NE(
        std::find(out.begin(), out.end(),
            "001:003  stopped by SIGINT: quitting at once: 001:003 holds an incomplete update: update it again; the "
            "kernel releases the splicer's interface as the process "
            "ends"),
        out.end());
    // No further attempt followed the stop.
    EXPECT_EQ(Logged(hanging), 1);
}

// A station on emulated splicers that come and go as a technician plugs them: SN-1 there from the
// start and left plugged after its job (not updated again), SN-2 pulled out after its job and
// plugged in again (not updated again: its line says so), SN-3 unplugged in its job (its line says
// how far it came), and SN-4 hanging in its job when Ctrl-C comes: the first stop waits for it, the
// second asks it to stop, the third quits at once, and its record reads interrupted. SN-2's job
// must end before its unplug: a machine too slow for that gets a later unplug.
TEST_F(EmulatedBench, AStationUpdatesEachSplicerOnceAsItIsPlugged)
{
    const fs::path& dir = Dir();
    const fs::path update = dir / "u.bin";
    std::ofstream(update, std::ios::binary) << std::string(64 * 50, 'u');
    for (int t = 2000;; t *= 4) {
        ASSERT_LT(t, 200000) << "SN-2's job never ended before its unplug";
        fs::remove_all(dir / "state");
        const std::string replugged = "4711:2221@serial=SN-2@port=1-2";
        const std::string devices = "4711:2221@serial=SN-1," + replugged + "@unplug=" + std::to_string(t)
            + ",4711:2221@serial=SN-3@plug=500@write=5:50:ENODEV," + replugged + "@plug=" + std::to_string(t + 500)
            + ",4711:2221@serial=SN-4@plug=" + std::to_string(t + 1000) + "@write=0:60:hang";
        const std::unique_ptr<TerminalRun> cli = CliUnderEmulator({"--devices", devices}, {"station", update.string()},
            {"XDG_STATE_HOME=" + (dir / "state").string(), "COLUMNS=200"});
        TerminalRun& run = *cli;
        const auto out = [&] {
            std::string text;
            for (const std::string& line : FileLines(dir / "out.txt"))
                text += line + "\n";
            return text;
        };
        // SN-4's first attempt hangs.
        ASSERT_TRUE(run.WaitFor([&] { return Logged("001/006 SUBMITURB 0x02 64 -> 0 (never completes)") > 0; }))
            << run.Screen();
        if (out().find("SN-2 (001:003)  done\n") == std::string::npos)
            continue;
        Signal(SIGINT);
        EXPECT_TRUE(run.WaitFor([&] {
            return run.Screen().find("no new splicer is taken; waiting for the 1 running jobs to end")
                != std::string::npos;
        })) << run.Screen();
        Signal(SIGINT);
        EXPECT_TRUE(run.WaitFor([&] {
            return run.Screen().find("SN-4 (001:006)  stopping when the current transfer attempt ends")
                != std::string::npos;
        })) << run.Screen();
        Signal(SIGINT);
        EXPECT_EQ(run.Wait(), 130);
        EXPECT_NE(run.Screen().find("station: 2 done, 2 failed, 0 running"), std::string::npos) << run.Screen();

        const std::string lines = out();
        for (const std::string line :
            {"SN-1 (001:002)  done\n", "SN-2 (001:003)  done\n", "SN-2 (001:005)  already updated at ",
                "  it holds an incomplete update: plug it in again to update it again\n",
                "SN-4 (001:006)  stopped by SIGINT: quitting at once: SN-4 (001:006) holds an incomplete update: "
                "update it again"})
            EXPECT_NE(lines.find(line), std::string::npos) << line << "\nin:\n" << lines;
        EXPECT_NE(lines.find("SN-3 (001:004)  failed after "), std::string::npos) << lines;
        // One job per splicer: the one left plugged and the one plugged again were not updated again.
        const std::string history = dir / "history.txt";
        ASSERT_EQ(
            std::system(
                ("XDG_STATE_HOME=" + (dir / "state").string() + " " TARVEL_CLI " history --json > " + history).c_str()),
            0);
        std::string results;
        for (const std::string& job : FileLines(history)) {
            const size_t serial = job.find("\"serial\": \"SN-");
            const size_t result = job.find("\"result\": \"");
            ASSERT_TRUE(serial != std::string::npos && result != std::string::npos) << job;
            results += job.substr(serial + 11, 4) + " "
                + job.substr(result + 11, job.find('"', result + 11) - result - 11) + "\n";
        }
        EXPECT_EQ(FileLines(history).size(), 4u) << results;
        for (const std::string job : {"SN-1 done\n", "SN-2 done\n", "SN-3 failed\n", "SN-4 interrupted\n"})
            EXPECT_NE(results.find(job), std::string::npos) << results;
        break;
    }
}

}  // namespace
