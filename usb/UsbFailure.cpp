#include "usb/UsbFailure.h"

#include <cerrno>

std::string PermissionProblemLine(int libusbResult)
{
    if (libusbResult == -EACCES || libusbResult == -EPERM)
        return "permission denied: install 60-tarvel.rules, see README";
    return {};
}
