// SPDX-License-Identifier: Apache-2.0
#include "usb/UsbFailure.h"

#include "usb/JobCause.h"

#include <cerrno>

using ull = unsigned long long;

std::string FailureCauseLine(int libusbResult)
{
    switch (libusbResult) {
    case -EACCES:
    case -EPERM:
        return Format(Tr(kPermissionDenied), Tr(kUdevRuleHint));
    case -EBUSY:
        return Format(Tr(kBusy), Tr(kBusyReason));
    case -ENODEV:
        return Tr(kSplicerGone);
    default:
        return {};
    }
}

std::string RetriesText(uint64_t retries)
{
    // A retry or two is a glitch; from the third on the cable or hub is worth a look.
    if (retries >= 3)
        return Format(Tr("%llu retries: check the cable and hub"), ull{retries});
    return Format(retries == 1 ? Tr("%llu retry") : Tr("%llu retries"), ull{retries});
}
