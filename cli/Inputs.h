// SPDX-License-Identifier: Apache-2.0
#pragma once
// An input as a command takes it: its bytes, or the command's end said on stderr, a stop signal's
// (128 + the signal) told apart from a file that cannot be used (2).

#include "cli/Printer.h"
#include "files/InputFile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A long step that a stop signal ended: said, and 128 + the signal returned.
int Stopped(const std::string& message, const Printer& printer);

// "stopped by SIGINT while reading "fw.bin"; ...": `step`, marked with N_, is "reading" or
// "converting".
std::string StoppedWhile(const char* step, const std::string& path);

// The bytes of an input file, or nullopt with its failure reported and the status set.
std::optional<std::vector<uint8_t>> Input(const std::string& path, InputFile file, int& status, const Printer& printer);
