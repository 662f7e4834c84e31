// SPDX-License-Identifier: Apache-2.0
#pragma once
// Why a libusb call failed, where the user can do something about it.

#include "formats/Catalogue.h"

#include <cstdint>
#include <string>

// What every command that opens the splicer says when there is none to open.
inline constexpr char kErrorOpeningDevice[] = N_("ERROR opening device!");

// Why a claim or a transfer fails with -EBUSY.
inline constexpr char kBusyReason[] = N_("another program holds its interface");

// What gives a user the right to use the splicer.
inline constexpr char kUdevRuleHint[] = N_("install 60-tarvel.rules or join the plugdev group, see README");

// A line naming the cause of a failed libusb call where the user can act on it: for -EACCES and
// -EPERM the missing udev rule (Debian's libusb 0.1 opens a device it may not write read-only, so
// the claim and the transfers fail with these), for -EBUSY another program that holds it, for
// -ENODEV a splicer that was unplugged.
// Empty for every other result.
std::string FailureCauseLine(int libusbResult);

// Said when a job's transfers needed retries that made them good ("1200 retries: check the cable
// and hub"): a job that ends done may still have come close to failing.
std::string RetriesText(uint64_t retries);
