#pragma once
// Why a libusb call failed, where the user can do something about it.

#include <string>

// For -EACCES and -EPERM, the status line that names the missing udev rule: Debian's libusb 0.1
// opens a device it may not write read-only, so the claim and the transfers fail with these.
// Empty for every other result.
std::string PermissionProblemLine(int libusbResult);
