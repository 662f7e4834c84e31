// SPDX-License-Identifier: Apache-2.0
#pragma once
// `update --all FILE`: one update sent to every splicer at once, a child tarvel-cli per splicer
// (BenchChildren.h).

#include "cli/Printer.h"

#include <optional>
#include <string>

struct UpdateAllRequest {
    std::string path;
    std::optional<std::string> mode;  // as the user gave it, already checked
    std::optional<std::string> choice;  // an option that chooses one splicer (--device, ...), which --all refuses
    std::optional<std::string> wait;
};

// tarvel-cli's exit status after a summary line per splicer.
int UpdateAll(const UpdateAllRequest& request, const Printer& printer);
