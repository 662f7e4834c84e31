// SPDX-License-Identifier: Apache-2.0
#pragma once
// How tarvel-cli ends: its exit statuses. What it says on the way is the printer's (cli/Printer.h).

// 128 + the signal when a stop signal ended the command.
enum ExitStatus { kDone = 0, kDeviceFailure = 1, kUsageError = 2 };
