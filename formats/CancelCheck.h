// SPDX-License-Identifier: Apache-2.0
#pragma once
// How a long step learns that the user wants it stopped: a transfer attempt, a chunk read from an
// input, a chunk of a conversion or of a save.

#include <functional>

// Asked before every step with the time-out that step may take (0 when it cannot block); true stops
// before the step. Empty: never.
using CancelCheck = std::function<bool(int timeoutMs)>;
