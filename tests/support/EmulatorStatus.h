// SPDX-License-Identifier: Apache-2.0
#pragma once
// Whether the emulated splicer can run programs on this machine, for the tiers that need it.

#include "support/TierSkip.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

// Empty when the emulated splicer can run programs here; else why not. CTest asks once a run (its
// fixture "emulator"); a test program run by hand asks for itself. The target defines
// TARVEL_SPLICER_EMU (empty when it was not built), TARVEL_EMULATOR_STATUS and TARVEL_SOURCE_DIR.
inline std::string EmulatorUnavailable()
{
    if (std::string(TARVEL_SPLICER_EMU).empty())
        return "tarvel-splicer-emu was not built: pkg-config found no umockdev-1.0 "
               "(apt-get install umockdev libumockdev-dev, then configure again)";
    if (!std::ifstream(TARVEL_EMULATOR_STATUS)) {
        const int ignored = std::system("sh '" TARVEL_SOURCE_DIR "/tests/emulator_probe.sh' '" TARVEL_SPLICER_EMU
                                        "' '" TARVEL_EMULATOR_STATUS "' 2>/dev/null");
        (void)ignored;
    }
    std::ifstream status(TARVEL_EMULATOR_STATUS);
    std::string verdict;
    if (!std::getline(status, verdict))
        return "the emulator's probe left no answer in " TARVEL_EMULATOR_STATUS;
    if (verdict == "ok")
        return {};
    std::string why((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    return "umockdev cannot run a program here: " + why;
}
