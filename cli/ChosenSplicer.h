// SPDX-License-Identifier: Apache-2.0
#pragma once
// The splicer that `update` and `read-frame` open: the first one, or the one at --device BUS:DEV,
// given up to --wait SECONDS to appear.

#include "cli/Printer.h"
#include "usb/DeviceAddress.h"
#include "usb/UsbLink.h"

#include <optional>
#include <string>

// Opens the chosen splicer into `session`; with `wait` it first waits for that splicer to show,
// polling the buses, and `cancelled` ends the wait. tarvel-cli's exit status: 0 when `session`
// holds it, otherwise the failure said on stderr.
int OpenChosenSplicer(const std::optional<std::string>& device, const std::optional<std::string>& wait,
    const CancelCheck& cancelled, std::optional<DeviceSession>& session, const Printer& printer);

// The usage error for a --device that is not BUS:DEV.
int BadDevice(const std::string& text, const Printer& printer);

// --wait's seconds: whole or decimal ("10", "2.5"); nullopt for anything else.
std::optional<double> ParseSeconds(const std::string& text);
// The usage error for a --wait that ParseSeconds refused.
int BadWait(const std::string& text, const Printer& printer);

enum class Waited { Present, TimedOut, Cancelled };

// Scans the buses a few times a second until the chosen splicer, or any when none is chosen,
// shows.
Waited WaitForSplicer(
    std::optional<DeviceAddress> chosen, double seconds, const CancelCheck& cancelled, const Printer& printer);

// A wait that a stop signal ended: said on stderr, 128 + the signal returned.
int StoppedWaiting(int signal, const Printer& printer);
