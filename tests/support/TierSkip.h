// SPDX-License-Identifier: Apache-2.0
#pragma once
// A tier that cannot run on this machine skips, with the reason; under CI (CI set) it fails
// instead, since a skip there would hide a tier that never ran.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#define SKIP_TIER(reason)                                                                                              \
    do {                                                                                                               \
        const std::string tierSkipReason = (reason);                                                                   \
        if (std::getenv("CI"))                                                                                         \
            FAIL() << tierSkipReason << " (CI is set: every tier must run)";                                           \
        GTEST_SKIP() << tierSkipReason;                                                                                \
    } while (false)
