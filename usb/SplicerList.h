// SPDX-License-Identifier: Apache-2.0
#pragma once
// The splicers on the buses, for a bench of them: who each is and whether this user can use it.

#include "usb/SplicerIdentity.h"
#include "usb/UsbLink.h"

#include <string>
#include <vector>

enum class SplicerAccess { Ok, NoPermission, Busy, CannotOpen };

struct ListedSplicer : SplicerIdentity {
    SplicerAccess access = SplicerAccess::Ok;
    std::string reason;  // the hint or the failure; empty for Ok
};

// How `list` names an access state: "no permission" in plain text (marked with N_, for Tr),
// "no-permission" in JSON.
const char* AccessWord(SplicerAccess access, bool json);
// How the window's Splicer menu names what a look can tell (LookWithoutOpening): "ready", "no
// permission", "busy" (marked with N_, for Tr).
const char* LookWord(SplicerAccess access);
// The state with its reason, as a plain line shows it, in the reader's language: "no permission:
// install ...".
std::string AccessText(const ListedSplicer& splicer);

// The splicers in the order OpenSplicer tries them (ScanForSplicers), each with IdentityOf.
std::vector<SplicerIdentity> FindSplicers();

// What a claim of the splicer would meet, told without opening it, since even a short claim can
// make another program's claim fail: NoPermission when this user may not write its device node,
// Busy when the kernel has given interface 0 to usbfs (a program holds it), Ok otherwise.
SplicerAccess LookWithoutOpening(const SplicerIdentity& splicer);
// FindSplicers, each with LookWithoutOpening's state and its reason.
std::vector<ListedSplicer> LookAtSplicers();
// The same splicers' states looked at again, without a bus scan: who each is stays as it was,
// since only a new plug, with a new device node, changes it.
std::vector<ListedSplicer> LookAgain(const std::vector<ListedSplicer>& splicers);
// The device nodes under /dev/bus/usb ("001/002"), sorted: another set means a plug or an unplug.
// Reading two folders costs far less than libusb's scan, which opens every node.
std::vector<std::string> DeviceNodes();

// ScanForSplicers, each with IdentityOf, then each splicer opened, interface 0 claimed and at
// once released, and closed: nothing reaches the splicer. Debian's libusb 0.1 opens a node it may
// not write read-only and says nothing, so a missing right shows only at the claim.
std::vector<ListedSplicer> ListSplicers();

// By bus, then device number, as a person reads a bench: libusb 0.1 lists in no useful order.
void SortByAddress(std::vector<ListedSplicer>& splicers);

// The splicer a choice by address, serial or port names, opened after one bus scan: `splicers`
// are the splicers the scan found, `found` what the choice found among them. Nothing is opened
// when the choice finds none, or several (a shared serial: only the user knows which is meant).
struct OpenedChoice {
    std::optional<DeviceSession> session;
    ChoiceFound found;
    std::vector<SplicerIdentity> splicers;
};
OpenedChoice OpenChosenSplicer(const SplicerChoice& choice);

// usb_strerror(): what the last failed libusb call said, in UTF-8.
std::string LastUsbError();
