// SPDX-License-Identifier: Apache-2.0
#include "cli/Inputs.h"

#include "cli/Report.h"
#include "files/FileName.h"
#include "formats/Catalogue.h"
#include "usb/StopSignals.h"

// Turns a finished read into the command's bytes or its exit status; both failures go through
// Printer::Fail, so an update --all parent hears of them too. SIGINT, signal 2, gives 130.
int Stopped(const std::string& message, const Printer& printer) { return printer.Fail(128 + StopSignal(), message); }

std::string StoppedWhile(const char* step, const std::string& path)
{
    return Format(Tr("stopped by %s while %s \"%s\"; nothing was sent or saved"), SignalName(StopSignal()).c_str(),
        Tr(step), ShownName(path).c_str());
}

std::optional<std::vector<uint8_t>> Input(const std::string& path, InputFile file, int& status, const Printer& printer)
{
    // Asked before ok(), so that an interrupted read ends with the signal's status and not as a
    // usage error.
    if (file.stopped) {
        status = Stopped(StoppedWhile(N_("reading"), path), printer);
        return std::nullopt;
    }
    if (!file.ok()) {
        status = printer.Fail(kUsageError, file.error);
        return std::nullopt;
    }
    return std::move(file.bytes);
}
