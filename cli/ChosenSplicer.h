// SPDX-License-Identifier: Apache-2.0
#pragma once
// The splicer that `update` and `read-frame` open: the first one, or the one that --device
// BUS:DEV, --serial TEXT or --port PATH names, given up to --wait SECONDS to appear.

#include "cli/Arguments.h"
#include "cli/Printer.h"
#include "usb/SplicerIdentity.h"
#include "usb/UsbLink.h"

#include <optional>
#include <string>

// The options that name a splicer; a command takes at most one of them.
inline constexpr const char* kChoiceOptions[] = {"--device", "--serial", "--port"};

// The first of kChoiceOptions that `arguments` give, if any.
std::optional<std::string> GivenChoiceOption(const Arguments& arguments);

// The splicer that kChoiceOptions name, into `choice` (none: no option given). tarvel-cli's exit
// status: 0, or the usage error said on stderr (two of them, a --device that is not BUS:DEV, an
// empty serial or port).
int ReadChoice(const Arguments& arguments, std::optional<SplicerChoice>& choice, const Printer& printer);

// Opens the splicer that `arguments` choose into `session`; with --wait it first waits for that
// splicer to show, polling the buses, and `cancelled` ends the wait. A choice is looked up among
// the splicers on the buses and opened by its address: a serial or port that no splicer has, or
// that two share, opens nothing. tarvel-cli's exit status: 0 when `session` holds it, otherwise
// the failure said on stderr.
int OpenChosenSplicer(const Arguments& arguments, const CancelCheck& cancelled, std::optional<DeviceSession>& session,
    const Printer& printer);

// --wait's seconds: whole or decimal ("10", "2.5"); nullopt for anything else.
std::optional<double> ParseSeconds(const std::string& text);
// The usage error for a --wait that ParseSeconds refused.
int BadWait(const std::string& text, const Printer& printer);

enum class Waited { Present, TimedOut, Cancelled };

// Scans the buses a few times a second until the chosen splicer, or any when none is chosen,
// shows. A serial that two splicers share shows too: no wait makes it one.
Waited WaitForSplicer(
    const std::optional<SplicerChoice>& chosen, double seconds, const CancelCheck& cancelled, const Printer& printer);

// A wait that a stop signal ended: said on stderr, 128 + the signal returned.
int StoppedWaiting(int signal, const Printer& printer);
