// SPDX-License-Identifier: Apache-2.0
#pragma once
// bus_probe, a program linked to the real libusb that scans, claims and writes to every splicer,
// run by sh in a folder of its own, under the simulated splicer or the emulated one.

#include "support/TempFolder.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

struct ProbeRun {
    int status = -1;
    std::vector<std::string> out;
    std::vector<std::string> log;  // what the command wrote to $LOG: a transcript, or usbfs requests
};

inline std::vector<std::string> FileLines(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs `command` by sh in a fresh folder, where $PROBE names bus_probe and $LOG a file the command
// may log into. `out` holds the command's standard output, and its standard error too when
// `withErrors`.
inline ProbeRun RunProbeCommand(const std::string& command, bool withErrors)
{
    const TempFolder folder;
    const std::filesystem::path out = folder.path() / "out.txt";
    const std::filesystem::path log = folder.path() / "log.txt";
    const std::string line = "cd " + folder.path().string() + " && PROBE=" TARVEL_BUS_PROBE " LOG=" + log.string()
        + " && export PROBE LOG && (" + command + ") >" + out.string() + (withErrors ? " 2>&1" : "");
    ProbeRun run;
    const int raw = std::system(line.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = FileLines(out);
    run.log = FileLines(log);
    return run;
}
