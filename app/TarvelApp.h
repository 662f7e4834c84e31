// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "usb/SplicerIdentity.h"

#include <optional>

// The application: runs the main dialog modally; the program ends with it.
class CTarvelApp {
public:
    // `splicer`: the one splicer this window works on (--device, --serial or --port), or none for
    // the first one.
    explicit CTarvelApp(std::optional<SplicerChoice> splicer = std::nullopt)
        : m_splicer(splicer)
    {
    }
    // Runs the dialog to its end. False: the program ends then (main returns the signal's status
    // itself, so nothing reads it, but it stays as the answer a start-up routine gives).
    bool InitInstance();

private:
    std::optional<SplicerChoice> m_splicer;
};
