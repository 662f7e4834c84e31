// SPDX-License-Identifier: Apache-2.0
#pragma once
// `station FILE`: a service bench that works through a crate of splicers. Every splicer plugged in,
// or plugged while it runs, is updated once (a child per splicer, as update --all runs them),
// several at once; a splicer known by its serial is not updated again when it is plugged again.

#include "cli/Printer.h"

#include <cstddef>
#include <optional>
#include <string>

struct StationRequest {
    std::string path;
    std::optional<std::string> mode;  // as the user gave it, already checked
    std::optional<size_t> count;  // --count: end once this many splicers have finished
    bool again = false;  // --again: a splicer updated in this station is updated at its next plug too
};

// tarvel-cli's exit status once the station has ended: 0 when every splicer it started on ended
// done, 1 when one failed, was interrupted or could not be used, 128 + the signal when a stop
// signal stopped a job midway.
int Station(const StationRequest& request, const Printer& printer);
