// SPDX-License-Identifier: Apache-2.0
#pragma once
// Sleep held off while a transfer with a splicer runs: a suspend in the middle of an update (a lid
// closed, an idle timer run out) leaves the splicer with an incomplete one. The lock is logind's
// inhibitor on the system bus, for sleep, idle and the lid switch, in block mode, and it lasts as
// long as its descriptor stays open.

#include "files/Descriptor.h"

#include <string>

inline constexpr char kSleepLockWhat[] = "sleep:idle:handle-lid-switch";
inline constexpr char kSleepLockWho[] = "Tarvel";
inline constexpr char kSleepLockMode[] = "block";

class SleepInhibitor {
public:
    // Asks logind for the lock, with `why` as the desktop shows it. Without logind (no system bus,
    // no libsystemd, a container), or when it refuses or does not answer within a couple of
    // seconds, nothing is held and Refusal says why: the job goes on unguarded.
    explicit SleepInhibitor(const std::string& why);

    bool Held() const { return m_lock.valid(); }
    const std::string& Refusal() const { return m_refusal; }

private:
    Descriptor m_lock;
    std::string m_refusal;
};
