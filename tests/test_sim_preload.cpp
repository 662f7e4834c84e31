// SPDX-License-Identifier: Apache-2.0
// The simulated splicer preloaded in front of a program linked to the real libusb.

#include "support/BusProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// -1 stands for a probe that did not exit normally, and can't be mistaken for an exit code, which
// lies between 0 and 255.
struct Outcome {
    int status = -1;
    std::vector<std::string> transcript;
};

// `environment` goes into a shell command as it stands, so a value with a `;` in it needs quotes
// of its own, as the cases below have them. An empty string adds nothing but a space.
Outcome RunProbe(const std::string& environment, const std::vector<uint8_t>& data, int mode = 1)
{
    const TempFolder folder;
    const fs::path input = folder.path() / "update.bin";
    const fs::path transcript = folder.path() / "transcript.txt";
    // The stream is a temporary that ends with this statement, which flushes and closes the file
    // before the command reads it.
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // The variables are set through `env`, so the library is loaded into the probe and not into
    // the test program or the shell that std::system starts.
    const std::string command = "env LD_PRELOAD=" TARVEL_SIM_LIBRARY " TARVEL_SIM_TRANSCRIPT=" + transcript.string()
        + " " + environment + " " TARVEL_PROBE " " + std::to_string(mode) + " " + input.string();
    Outcome outcome;
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not the exit code: on Linux an exit with 2 arrives as
    // 512, and WEXITSTATUS makes 2 of it.
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.transcript = FileLines(transcript);
    return outcome;
}

TEST(SimPreloadTest, TranscriptOfAnUpdateInTheExactFormat)
{
    // Five bytes are sent as one write of length 5, not filled up to 64. 0x00 and 0x01 show that
    // the hex keeps its leading zeros, 0xAB and 0xFF that it is lower case.
    const std::vector<uint8_t> data = {0x00, 0x01, 0xAB, 0xFF, 0x10};
    const Outcome outcome = RunProbe("", data, 2);
    EXPECT_EQ(outcome.status, 0);
    // 120 digits are 60 bytes of 0x33, and 01000000 is four more, which makes the 64 bytes of the
    // first write.
    const std::string header = std::string(120, '3') + "01000000";
    const std::string end(128, 'f');
    const std::vector<std::string> expected = {
        "usb_init",
        "usb_find_busses -> 1",
        "usb_find_devices -> 1",
        "usb_open 4711:2221 -> ok",
        "usb_set_configuration 1 -> 0",
        "usb_claim_interface 0 -> 0",
        "usb_bulk_write 0x02 64 500000 -> 64 " + header,
        "usb_bulk_write 0x02 5 500000 -> 5 0001abff10",
        "usb_bulk_write 0x02 64 500000 -> 64 " + end,
        "usb_release_interface 0 -> 0",
        "usb_close -> 0",
    };
    EXPECT_EQ(outcome.transcript, expected);
}

TEST(SimPreloadTest, EnvironmentKnobs)
{
    // A hundred bytes make one full block of 64 and a rest of 36. The vanishing case relies on it:
    // the first write and the full block use up the two transfers allowed, and the write of 36
    // then fails with -19 (ENODEV).
    const std::vector<uint8_t> data(100, 0x42);
    std::string block;
    for (int i = 0; i < 64; ++i)
        block += "42";
    struct Case {
        const char* environment;
        int status;
        std::vector<std::string> mustContain;
    };
    // `write:1:2` lets one write through and fails the next two attempts, so the block of 0x42
    // shows up with -5 and later with 64, and the probe still ends with 0. A status of 2 goes with
    // knobs that are refused, such as a word in place of a number. 18446744073709551615 is all
    // digits, but as the largest unsigned 64-bit number it is refused too.
    const Case cases[] = {
        {"TARVEL_SIM_DEVICES=", 1, {"usb_find_devices -> 0"}},
        {"TARVEL_SIM_DEVICES='4711:9999,4711:2221!'", 1, {"usb_open 4711:2221 -> null"}},
        {"TARVEL_SIM_DEVICES='1234:5678;4711:2221'", 0, {"usb_find_busses -> 2", "usb_open 4711:2221 -> ok"}},
        {"TARVEL_SIM_FAIL=write:1:2", 0,
            {"usb_bulk_write 0x02 64 50000 -> -5 " + block, "usb_bulk_write 0x02 64 50000 -> 64 " + block}},
        {"TARVEL_SIM_FAIL=write:0:50,eacces", 1, {"usb_bulk_write 0x02 64 500000 -> -13 "}},
        {"TARVEL_SIM_FAIL=close", 1, {"usb_close -> -5"}},
        {"TARVEL_SIM_FAIL=bogus", 2, {}},
        // The update sends whatever the claim answers; the transfers then fail as the kernel's do.
        {"TARVEL_SIM_DEVICES=4711:2221@claim=EBUSY", 1,
            {"usb_claim_interface 0 -> -16", "usb_bulk_write 0x02 64 500000 -> -16 "}},
        {"TARVEL_SIM_DEVICES=4711:2221@claim=EACCES", 1,
            {"usb_claim_interface 0 -> -13", "usb_bulk_write 0x02 64 500000 -> -13 "}},
        {"TARVEL_SIM_VANISH_TRANSFERS=2", 1,
            {"usb_bulk_write 0x02 64 50000 -> 64 ", "usb_bulk_write 0x02 36 500000 -> -19 ",
                "usb_release_interface 0 -> -19"}},
        {"TARVEL_SIM_VANISH_TRANSFERS=many", 2, {}},
        {"TARVEL_SIM_DEVICES=4711:2221@plug=3000@unplug=1000", 2, {}},
        {"TARVEL_SIM_DEVICES=4711:2221@replug=1000", 2, {}},
        {"TARVEL_SIM_START=soon", 2, {}},
        {"TARVEL_SIM_START=18446744073709551615", 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment);
        const Outcome outcome = RunProbe(c.environment, data);
        EXPECT_EQ(outcome.status, c.status);
        for (const std::string& wanted : c.mustContain) {
            bool found = false;
            // With position 0, rfind can match at the start of the line only, so this is a prefix
            // test and the wanted text may leave out the hex tail. Where in the transcript the
            // line stands doesn't matter.
            for (const std::string& line : outcome.transcript)
                found = found || line.rfind(wanted, 0) == 0;
            EXPECT_TRUE(found) << "no line starting with: " << wanted;
        }
    }
}

}  // namespace

// --- a bench of splicers, seen by bus_probe --------------------------------------------------

namespace {

// bus_probe with `steps` under the simulated splicer configured by `environment`; its transcript is
// the run's log.
ProbeRun RunBusProbe(const std::string& environment, const std::string& steps)
{
    // The escaped quotes reach the shell, which fills in LOG and PROBE and keeps a path with
    // spaces in one word. `steps` stays unquoted, so its words become separate arguments.
    return RunProbeCommand(
        "env LD_PRELOAD=" TARVEL_SIM_LIBRARY " TARVEL_SIM_TRANSCRIPT=\"$LOG\" " + environment + " \"$PROBE\" " + steps,
        false);
}

// strerror may reuse its buffer on the next call, so the text is copied. A std::string also lets
// the expected lines join it to a literal with `+`.
std::string Strerror(int error) { return std::strerror(error); }

TEST(SimBenchTest, EachSplicerAnswersWithItsOwnFailures)
{
    struct Case {
        const char* name;
        std::string environment;
        std::string steps;
        std::vector<std::string> out;
    };
    // In the case with two failures, the global write:0:1 fails the first write of both splicers
    // with -5. The second write succeeds, and that one success brings 001:002 to its own
    // write=1:1:ENODEV: its third write gives -19, while 001:003 goes on with 64. With the start
    // at 0, one second is long past: 001:002, there from the start, has been unplugged, and
    // 001:003 has been plugged in.
    const Case cases[] = {
        {"claims refused as for want of rights and as when held, an open that fails",
            "TARVEL_SIM_DEVICES='4711:2221,4711:2221@claim=EACCES,4711:2221@claim=EBUSY;4711:2221!'", "scan claim",
            {"scan 4", "001:002 ok", "001:003 claim -13: usb_claim_interface: " + Strerror(EACCES),
                "001:004 claim -16: usb_claim_interface: " + Strerror(EBUSY),
                "002:002 open null: usb_open: " + Strerror(EIO)}},
        {"a write failing on one splicer leaves the other alone",
            "TARVEL_SIM_DEVICES='4711:2221@write=0:1:EPIPE,4711:2221'", "scan write 2 64 aa",
            {"scan 2", "001:002 write -32 64", "001:003 write 64 64"}},
        {"the global failure still reaches every splicer, beside one's own",
            "TARVEL_SIM_DEVICES='4711:2221@write=1:1:ENODEV,4711:2221' TARVEL_SIM_FAIL=write:0:1", "scan write 3 64 aa",
            {"scan 2", "001:002 write -5 64 -19", "001:003 write -5 64 64"}},
        {"a splicer that shows only some time after the first scan", "TARVEL_SIM_APPEAR_MS=300",
            "scan scan-until 1 20000 claim", {"scan 0", "scan 1", "001:002 ok"}},
        {"claims refused: the transfers of the refused fail as the claim did, unless it failed otherwise",
            "TARVEL_SIM_DEVICES='4711:2221@claim=EACCES,4711:2221@claim=EPERM,4711:2221@claim=EBUSY,4711:2221@claim="
            "EIO'",
            "scan open send 2 64 aa close",
            {"scan 4", "001:002 claim -13", "001:003 claim -1", "001:004 claim -16", "001:005 claim -5",
                "001:002 write -13 -13", "001:003 write -1 -1", "001:004 write -16 -16", "001:005 write 64 64",
                "001:002 release 0", "001:003 release 0", "001:004 release 0", "001:005 release 0"}},
        {"two handles in one program: the one that claims second gets neither the interface nor transfers", "",
            "scan open open send 1 64 aa close open send 1 64 aa close",
            {"scan 1", "001:002 claim 0", "001:002 claim -16", "001:002 write 64", "001:002 write -16",
                "001:002 release 0", "001:002 release 0", "001:002 claim 0", "001:002 write 64", "001:002 release 0"}},
        {"gone after two transfers: the third fails, the scan no longer lists it", "TARVEL_SIM_VANISH_TRANSFERS=2",
            "scan write 3 64 aa scan", {"scan 1", "001:002 write 64 64 -19", "scan 0"}},
        {"gone some time after the first scan, while open and idle", "TARVEL_SIM_VANISH_MS=300",
            "scan open scan-until 0 60000 send 1 64 aa close",
            {"scan 1", "001:002 claim 0", "scan 0", "001:002 write -19", "001:002 release -19"}},
        // The start handed on counts, not the program's own: here the machine's boot.
        {"plugged and unplugged a second after a start given",
            "TARVEL_SIM_START=0 "
            "TARVEL_SIM_DEVICES='4711:2221@plug=1000,4711:2221@unplug=1000'",
            "scan claim", {"scan 1", "001:003 ok"}},
        // A child started after its parent saw the plug, or the unplug, sees it at once: a child
        // counting from its own start would see the splicer absent, or still there.
        {"a child sees the plug its parent saw", "TARVEL_SIM_DEVICES=4711:2221@plug=1000",
            "scan-until 1 60000 child scan claim", {"scan 1", "scan 1", "001:002 ok"}},
        {"a child sees the unplug its parent saw", "TARVEL_SIM_DEVICES=4711:2221@unplug=1000",
            "scan-until 0 60000 child scan", {"scan 0", "scan 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun run = RunBusProbe(c.environment, c.steps);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
    }
}

TEST(SimBenchTest, TranscriptNamesEachOfSeveralSplicersByAddress)
{
    // 4711:9999 sits on the first bus beside a splicer: usb_find_devices counts it and gives 3,
    // but the probe doesn't open it. Numbers start at 2 on each bus, which makes the splicer on
    // the second bus 002:002. Its refused claim is followed by the close, with no release between.
    const ProbeRun run = RunBusProbe("TARVEL_SIM_DEVICES='4711:2221,4711:9999;4711:2221@claim=EBUSY'", "scan claim");
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> expected = {
        "usb_init",
        "usb_find_busses -> 2",
        "usb_find_devices -> 3",
        "usb_open 4711:2221 001:002 -> ok",
        "usb_claim_interface 0 -> 0",
        "usb_release_interface 0 -> 0",
        "usb_close -> 0",
        "usb_open 4711:2221 002:002 -> ok",
        "usb_claim_interface 0 -> -16",
        "usb_close -> 0",
    };
    EXPECT_EQ(run.log, expected);
}

TEST(SimBenchTest, TwoProcessesSharingATranscriptLeaveEveryLineWhole)
{
    // Lines far longer than a stdio buffer: a line written in pieces would be cut by the other's.
    constexpr int kWrites = 150;
    constexpr int kSize = 20000;
    std::string command;
    for (const char* fill : {"aa", "bb"})
        command += "env LD_PRELOAD=" TARVEL_SIM_LIBRARY " TARVEL_SIM_TRANSCRIPT=\"$LOG\" \"$PROBE\" scan write "
            + std::to_string(kWrites) + " " + std::to_string(kSize) + " " + fill + " & ";
    // A bare `wait` returns 0 once both background probes have ended, whatever their own exit
    // codes, so the status below can't tell whether one of them failed. The checks of the
    // transcript have to show it.
    command += "wait";
    const ProbeRun run = RunProbeCommand(command, false);
    ASSERT_EQ(run.status, 0);
    const std::vector<std::string>& lines = run.log;

    const std::string prefix
        = "usb_bulk_write 0x02 " + std::to_string(kSize) + " 1000 -> " + std::to_string(kSize) + " ";
    const std::vector<std::string> others = {"usb_init", "usb_find_busses -> 1", "usb_find_devices -> 1",
        "usb_open 4711:2221 -> ok", "usb_claim_interface 0 -> 0", "usb_release_interface 0 -> 0", "usb_close -> 0"};
    std::map<char, int> writesByFill;
    size_t malformed = 0;
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) {
            const std::string hex = line.substr(prefix.size());
            // A whole line has 40000 hex digits, the same one throughout. A line cut by the other
            // process would have the wrong length or a mix of `a` and `b`. The length is checked
            // first, so hex[0] is read only when there are digits.
            if (hex.size() == 2 * kSize && hex.find_first_not_of(hex[0]) == std::string::npos)
                ++writesByFill[hex[0]];
            else
                ++malformed;
        } else if (std::find(others.begin(), others.end(), line) == others.end()) {
            ++malformed;
        }
    }
    EXPECT_EQ(malformed, 0u);
    EXPECT_EQ(writesByFill, (std::map<char, int>{{'a', kWrites}, {'b', kWrites}}));
    // 2 * (150 + 7) makes 314 lines. The total catches a short line that was lost or written
    // twice, which the check for malformed lines would let pass.
    EXPECT_EQ(lines.size(), size_t(2 * (kWrites + others.size())));
}

}  // namespace
