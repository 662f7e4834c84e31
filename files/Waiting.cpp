// SPDX-License-Identifier: Apache-2.0
#include "files/Waiting.h"

#include <cerrno>
#include <poll.h>

namespace {
// Long enough to cost nothing, short enough that a window's stop is answered at once.
constexpr int kSliceMs = 50;
}  // namespace

Readiness WaitUntilReady(int fd, short events, const CancelCheck& cancelled)
{
    for (;;) {
        // The wait is cut short by a signal, so it is no step that can hold up a stop: time-out 0.
        if (cancelled && cancelled(0))
            return Readiness::Stopped;
        pollfd polled{fd, events, 0};
        const int ready = ::poll(&polled, 1, cancelled ? kSliceMs : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Readiness::Failed;
        // POLLHUP, POLLERR and POLLNVAL count as ready: the read or write that follows says what it is.
        if (ready > 0)
            return Readiness::Ready;
    }
}
