// The simulated splicer preloaded in front of a program linked to the real libusb.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::vector<std::string> transcript;
};

Outcome RunProbe(const std::string& environment, const std::vector<uint8_t>& data, int mode = 1)
{
    const fs::path dir = fs::temp_directory_path() / ("tarvel-preload-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path input = dir / "update.bin";
    const fs::path transcript = dir / "transcript.txt";
    fs::remove(transcript);
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    const std::string command = "env LD_PRELOAD=" TARVEL_SIM_LIBRARY " TARVEL_SIM_TRANSCRIPT=" + transcript.string()
        + " " + environment + " " TARVEL_PROBE " " + std::to_string(mode) + " " + input.string();
    Outcome outcome;
    const int raw = std::system(command.c_str());
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(transcript);
    for (std::string line; std::getline(in, line);)
        outcome.transcript.push_back(line);
    fs::remove_all(dir);
    return outcome;
}

TEST(SimPreloadTest, TranscriptOfAnUpdateInTheExactFormat)
{
    const std::vector<uint8_t> data = {0x00, 0x01, 0xAB, 0xFF, 0x10};
    const Outcome outcome = RunProbe("", data, 2);
    EXPECT_EQ(outcome.status, 0);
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
    const std::vector<uint8_t> data(100, 0x42);
    std::string block;
    for (int i = 0; i < 64; ++i)
        block += "42";
    struct Case {
        const char* environment;
        int status;
        std::vector<std::string> mustContain;
    };
    const Case cases[] = {
        {"TARVEL_SIM_DEVICES=", 1, {"usb_find_devices -> 0"}},
        {"TARVEL_SIM_DEVICES='4711:9999,4711:2221!'", 1, {"usb_open 4711:2221 -> null"}},
        {"TARVEL_SIM_DEVICES='1234:5678;4711:2221'", 0, {"usb_find_busses -> 2", "usb_open 4711:2221 -> ok"}},
        {"TARVEL_SIM_FAIL=write:1:2", 0,
            {"usb_bulk_write 0x02 64 50000 -> -5 " + block, "usb_bulk_write 0x02 64 50000 -> 64 " + block}},
        {"TARVEL_SIM_FAIL=write:0:50,eacces", 1, {"usb_bulk_write 0x02 64 500000 -> -13 "}},
        {"TARVEL_SIM_FAIL=close", 1, {"usb_close -> -5"}},
        {"TARVEL_SIM_FAIL=bogus", 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment);
        const Outcome outcome = RunProbe(c.environment, data);
        EXPECT_EQ(outcome.status, c.status);
        for (const std::string& wanted : c.mustContain) {
            bool found = false;
            for (const std::string& line : outcome.transcript)
                found = found || line.rfind(wanted, 0) == 0;
            EXPECT_TRUE(found) << "no line starting with: " << wanted;
        }
    }
}

}  // namespace
