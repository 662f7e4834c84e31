// SPDX-License-Identifier: Apache-2.0
#pragma once
// logind as python3-dbusmock plays it, on a bus of the test's own that the programs of the test
// take for the system bus: its Inhibit hands out a real descriptor, and its ListInhibitors drops a
// lock once that descriptor is closed.

#include "support/MockBus.h"
#include "support/ScopedVariable.h"
#include "support/TierSkip.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

class MockLogind {
public:
    MockLogind()
        : m_bus("logind", "org.freedesktop.login1", true)
    {
        if (m_bus.Unavailable().empty())
            m_systemBus = std::make_unique<ScopedVariable>("DBUS_SYSTEM_BUS_ADDRESS", m_bus.Address());
    }

    const std::string& Unavailable() const { return m_bus.Unavailable(); }
    const MockBus& Bus() const { return m_bus; }

    // Each lock logind holds now, as what, who, why and mode; nullopt when it did not answer.
    std::optional<std::vector<std::vector<std::string>>> Locks() const
    {
        const std::string answer = m_bus.Call(
            "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager.ListInhibitors");
        if (answer.empty())
            return std::nullopt;
        // "([('sleep:idle', 'Tarvel', 'why', 'block', uint32 1000, uint32 123456)],)"
        static const std::regex lock("\\('([^']*)', '([^']*)', '([^']*)', '([^']*)'");
        std::vector<std::vector<std::string>> locks;
        for (auto found = std::sregex_iterator(answer.begin(), answer.end(), lock); found != std::sregex_iterator();
             ++found)
            locks.push_back({(*found)[1], (*found)[2], (*found)[3], (*found)[4]});
        return locks;
    }

    // Whether logind holds no lock, waited for: a lock goes when logind sees its descriptor closed.
    bool NoLockLeft() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            if (const auto locks = Locks(); locks && locks->empty())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    MockBus m_bus;
    std::unique_ptr<ScopedVariable> m_systemBus;
};
