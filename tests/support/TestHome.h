// SPDX-License-Identifier: Apache-2.0
#pragma once
// Every test process gets a fresh home of its own: whatever a test or a program it starts keeps
// under HOME or XDG_STATE_HOME (the history above all) lands there and goes with the process, so
// a test program run by hand is as safe as one run by CTest, and parallel cases never share jobs.

#include <filesystem>

class TestHome {
public:
    TestHome();
    ~TestHome();
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

private:
    std::filesystem::path m_path;
};
