// SPDX-License-Identifier: Apache-2.0
#include "cli/Outputs.h"

#include "cli/Inputs.h"
#include "cli/StandardOutput.h"
#include "files/SameFile.h"
#include "formats/Catalogue.h"

#include <cerrno>
#include <span>
#include <unistd.h>
#include <vector>

bool OutputsUsable(std::initializer_list<std::filesystem::path> inputs,
    std::initializer_list<std::optional<std::string>> outputs, int& status, const Printer& printer)
{
    std::vector<std::filesystem::path> given;
    for (const std::optional<std::string>& output : outputs)
        if (output)
            given.emplace_back(*output);
    const std::string conflict = CheckOutputs(std::span(inputs.begin(), inputs.size()), given);
    if (!conflict.empty())
        status = printer.Fail(kUsageError, conflict);
    return conflict.empty();
}

// A missing right or a write that failed is a failure of the output (1); a name that cannot be an
// output is a usage error (2); standard output whose reader went away ends it quietly (141).
int SaveFailed(const SaveResult& saved, const Printer& printer)
{
    if (saved.stopped)
        return Stopped(Format(Tr("stopped by %s: %s"), SignalName(StopSignal()).c_str(), saved.error.c_str()), printer);
    if (saved.descriptor == STDOUT_FILENO && saved.errorNumber == EPIPE)
        return kReaderGone;
    const bool noRight = saved.errorNumber == EACCES || saved.errorNumber == EPERM || saved.errorNumber == EROFS;
    return printer.Fail(saved.notCreated && !noRight ? kUsageError : kDeviceFailure, saved.error);
}
