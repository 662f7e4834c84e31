// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the window's splicer line says: which splicer is there between commands, how far a
// transfer has come while one runs, and how it ended. One text per state, for every front end.

#include "usb/SplicerIdentity.h"
#include "usb/SplicerList.h"
#include "usb/TransferPace.h"
#include "usb/UsbLink.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Between commands, from a look at the buses: "Splicer SN-B7 (001:005) ready", or what a press
// would meet there (no permission, busy), none, several (the first is the one a command uses), or
// for a window bound to or set on one splicer, whether that one is there.
std::string IdleLine(const std::vector<ListedSplicer>& found, const std::optional<SplicerChoice>& chosen);

// "300 KiB", "1.0 MiB".
std::string SizeText(uint64_t bytes);
// "12 s", "2.5 s".
std::string SecondsText(double seconds);

// The splicer a command would use: the chosen one while it is there, otherwise the first found.
std::optional<SplicerIdentity> SplicerInUse(
    const std::vector<ListedSplicer>& found, const std::optional<SplicerChoice>& chosen);

// The line after a command that used the splicer, in the window and after tarvel-cli's texts. An
// update names its job (JobTitle of `mode`) and the first 12 hex digits of its file's SHA-256; a
// job that needed `retries` says so.
std::string UpdateDoneLine(const SplicerIdentity& splicer, uint8_t mode, uint64_t bytes, uint64_t blocks,
    double seconds, const std::string& sha256, uint64_t retries);
std::string FrameReadLine(
    const SplicerIdentity& splicer, uint64_t bytes, double seconds, const std::string& savedTo, uint64_t retries);
// Why a transfer failed, where the user can act on it or the splicer moved too few bytes; empty
// otherwise. `blocks` data blocks make the whole transfer.
std::string TransferFailureCause(const TransferOutcome& outcome, uint64_t blocks, bool isUpdate);
// Why a transfer failed, always: the cause above, or what its every attempt met.
std::string TransferFailureReason(const TransferOutcome& outcome, uint64_t blocks, bool isUpdate);
// Why a call on the splicer failed, always: the cause the user can act on, or the system's words.
std::string FailureReason(int libusbResult);
// A transfer that failed after `outcome.completed` transfers (the update's header counts as the first).
std::string TransferFailedLine(
    const SplicerIdentity& splicer, const TransferOutcome& outcome, uint64_t blocks, bool isUpdate);
// Setting the configuration failed with `libusbResult`.
std::string ConfigurationFailedLine(const SplicerIdentity& splicer, int libusbResult);
// The claim was refused (ClaimRefused) with `libusbResult`: no permission, or busy.
std::string ClaimRefusedLine(const SplicerIdentity& splicer, int libusbResult);
// A transfer a stop signal ended.
std::string StoppedLine(const std::string& signalName, uint64_t completed, uint64_t blocks, bool isUpdate);
// A transfer stopped from the window or the bus, which goes on without the splicer.
std::string StoppedHereLine(const SplicerIdentity& splicer, uint64_t completed, uint64_t blocks, bool isUpdate);

// The transfer that follows `completed` ones, as a wait for it says: "the header", "block 500 of
// 16384", "the end block".
std::string TransferUnderWay(uint64_t completed, uint64_t blocks, bool isUpdate);
