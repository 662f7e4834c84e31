// SPDX-License-Identifier: Apache-2.0
#pragma once
// Control of the simulated splicer from tests and benchmarks in the same process.

#include "sim/SplicerModel.h"

#include <string>
#include <vector>

namespace sim {

// The one splicer model behind the libusb functions of this library.
SplicerModel& Splicer();

// Back to one openable splicer on one bus, no failures, no latency, the test pattern, nothing
// held or unplugged, and an empty record; the next scan counts as the first (see
// SplicerModel::appearAfter and vanishAfter), and each device's plugAfter and unplugAfter count
// from now, for the programs the test starts from now on too (TARVEL_SIM_START). A splicer is
// unplugged at once by Splicer().Unplug.
void Reset();

// One line per libusb call, in the transcript format.
const std::vector<std::string>& Calls();
void ClearCalls();

// Formatting a line per call costs more than a simulated transfer; benchmarks turn it off.
void SetRecording(bool on);

// Ends every attempt that hangs now, as if its time had run out: a test that saw what it wanted
// during a hang need not wait for it.
void EndHangs();

}  // namespace sim
