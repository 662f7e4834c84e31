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
    return Format(
        retries == 1 ? Tr("%llu retry: check the cable and hub") : Tr("%llu retries: check the cable and hub"),
        ull{retries});
}
