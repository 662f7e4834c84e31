// SPDX-License-Identifier: Apache-2.0
#pragma once

// The application: runs the main dialog modally; the program ends with it.
class CTarvelApp {
public:
    bool InitInstance();
};
