// SPDX-License-Identifier: Apache-2.0
#pragma once
// tarvel-cli on a bench of splicers: the list, the splicer that update and read-frame open, and
// one update sent to every splicer at once. Each returns tarvel-cli's exit status after saying
// why on stderr: 0 done, 1 device or transfer failure, 2 usage error, 128 + the signal that stopped it.

#include "usb/UsbLink.h"

#include <optional>
#include <string>
#include <vector>

// `list [--json]`.
int ListCommand(bool json);

// Opens the splicer at `device` (BUS:DEV), or the first one as OpenSplicer does; with `wait`
// (seconds) it first waits for that splicer to show, polling the buses. 0 when g_pUsbDev holds
// it; `cancelled` ends a wait.
int OpenChosenSplicer(
    const std::optional<std::string>& device, const std::optional<std::string>& wait, const CancelCheck& cancelled);

struct UpdateAllRequest {
    std::vector<std::string> positional;
    std::optional<std::string> mode;
    std::optional<std::string> device;
    std::optional<std::string> wait;
};

// `update --all FILE`: a child tarvel-cli per splicer, each on its own; a summary line per splicer
// on stdout.
int UpdateAll(const UpdateAllRequest& request);
