// SPDX-License-Identifier: Apache-2.0
#pragma once
// Which splicer it is, beyond the address of this plug: the USB port path it sits in and its serial
// number, as the kernel read them at enumeration. A technician's records and a window bound to a
// splicer follow these, since the kernel gives a splicer a new device number at every plug.

#include "usb/DeviceAddress.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct SplicerIdentity {
    DeviceAddress address;
    std::string port;  // USB port path, "1-1.4": bus 1, port 1, then port 4 of the hub; empty when unknown
    std::optional<std::string> serial;  // the serial string's bytes; none without one

    bool operator==(const SplicerIdentity&) const = default;
};

// The splicer at `address` as sysfs tells it, without opening its node: /sys/dev/char/189:MINOR
// leads to the device's folder, named by its USB port path, which holds `serial` when the
// splicer has a serial string. A folder that is missing or unreadable tells neither.
SplicerIdentity IdentityOf(DeviceAddress address);

// The device's sysfs link, /sys/dev/char/189:MINOR, which leads to its folder.
std::string DeviceLinkPath(DeviceAddress address);
// A symbolic link's target; empty where `path` is none. readlink() itself, not a wrapper that
// stats first: the test splicers answer it as the kernel would.
std::string LinkTarget(const std::string& path);

// A serial as a person reads and types it: a byte that is not valid UTF-8, or a control
// character, as \xFF.
std::string ShownSerial(std::string_view serial);

// How every line names a splicer: "SN-B7 (001:003)" with a serial, "001:003" without.
std::string SplicerName(const SplicerIdentity& splicer);

// How a user names the splicer a command is to use.
struct SplicerChoice {
    enum class By { Address, Serial, Port };
    By by = By::Address;
    DeviceAddress address;  // By::Address
    std::string text;  // By::Serial: the serial as ShownSerial writes it; By::Port: its USB port path

    bool operator==(const SplicerChoice&) const = default;
};

// "BUS:DEV", "serial=TEXT" or "port=PATH", so that no serial is taken for an address; nullopt for
// anything else (an empty serial or port included).
std::optional<SplicerChoice> ParseSplicerChoice(std::string_view text);
// The choice in a sentence, in the reader's language: "001:002", "serial SN-B7", "port 1-1.3".
std::string ChoiceName(const SplicerChoice& choice);
// Whether `splicer` is the one the choice names. A serial matches as ShownSerial shows it, so
// what `list` prints can be typed back.
bool Chooses(const SplicerChoice& choice, const SplicerIdentity& splicer);

// What a choice found among the splicers on the buses.
struct ChoiceFound {
    enum class Status { Found, Absent, Ambiguous };
    Status status = Status::Absent;
    std::vector<SplicerIdentity> matches;  // in the order given: one when found, several when ambiguous
};
ChoiceFound FindChosen(const SplicerChoice& choice, const std::vector<SplicerIdentity>& splicers);
// The sentence for an absent or ambiguous choice, in the reader's language: "no splicer with
// serial SN-B7 is connected", "serial SN-B7 is shared by more than one splicer, at ports 1-1, 1-2".
std::string ChoiceFailure(const SplicerChoice& choice, const ChoiceFound& found);
