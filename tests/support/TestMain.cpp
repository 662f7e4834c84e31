// SPDX-License-Identifier: Apache-2.0
// GoogleTest main for the suites without Qt.
#include "support/TestHome.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    const TestHome home;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
