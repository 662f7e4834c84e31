// SPDX-License-Identifier: Apache-2.0
#include "cli/StandardOutput.h"

#include "cli/Report.h"
#include "formats/Catalogue.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
int g_failure = 0;  // errno of the first write that failed
bool g_written = false;
}  // namespace

void PutOut(std::string_view text)
{
    g_written = g_written || !text.empty();
    while (g_failure == 0 && !text.empty()) {
        const ssize_t count = ::write(STDOUT_FILENO, text.data(), text.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            g_failure = count < 0 ? errno : ENOSPC;
            return;
        }
        text.remove_prefix(static_cast<size_t>(count));
    }
}

int FinishOut(int status)
{
    // A file system may report a delayed write failure only when the file is closed.
    if (g_failure == 0 && g_written && ::close(STDOUT_FILENO) != 0 && errno != EINTR)
        g_failure = errno;
    if (g_failure == EPIPE)
        return kReaderGone;
    if (g_failure != 0)
        return Fail(status == kDone ? kDeviceFailure : status, Format(Tr("write error: %s"), std::strerror(g_failure)));
    return status;
}
