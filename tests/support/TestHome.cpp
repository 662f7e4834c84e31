// SPDX-License-Identifier: Apache-2.0
#include "support/TestHome.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

TestHome::TestHome()
{
    char name[] = "/tmp/tarvel-home-XXXXXX";
    if (!::mkdtemp(name)) {
        std::perror("cannot make a home for the tests under /tmp");
        std::exit(1);
    }
    m_path = name;
    ::setenv("HOME", name, 1);
    ::setenv("XDG_STATE_HOME", (m_path / ".local/state").c_str(), 1);
    // No test's job reaches the machine's journal; a test that listens binds a socket here.
    ::setenv("TARVEL_JOURNAL_SOCKET", (m_path / "journal.socket").c_str(), 1);
    // Nor the machine's logind: a job finds no system bus, unless a test gives it a logind of its own.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (m_path / "system_bus_socket").string()).c_str(), 1);
}

TestHome::~TestHome()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}
