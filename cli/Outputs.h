// SPDX-License-Identifier: Apache-2.0
#pragma once
// The outputs a command saves: refused before anything is written when they would destroy an input
// or each other, and saved whole, or the command's end said.

#include "cli/Printer.h"
#include "cli/Report.h"
#include "files/SafeSave.h"
#include "usb/StopSignals.h"

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

// Whether the outputs given can be written; otherwise the usage error said and `status` set.
bool OutputsUsable(std::initializer_list<std::filesystem::path> inputs,
    std::initializer_list<std::optional<std::string>> outputs, int& status, const Printer& printer);

// How a command whose save failed ends: said, and its status returned.
int SaveFailed(const SaveResult& saved, const Printer& printer);

// Any output SaveWholeFile takes: bytes or pieces from a producer.
template <typename Output> int Save(const std::string& path, const Output& output, const Printer& printer)
{
    const SaveResult saved = SaveWholeFile(path, output, StopRequested);
    return saved.ok() ? kDone : SaveFailed(saved, printer);
}
