// SPDX-License-Identifier: Apache-2.0
#pragma once
// Waiting on a pipe, FIFO, socket or terminal so that a stop can end the wait: a FIFO that no
// program writes, or a reader that never reads, would otherwise hold the command for ever.

#include "formats/CancelCheck.h"

enum class Readiness {
    Ready,  // a read or write can go on (or will say at once what is wrong)
    Stopped,  // the cancel check said stop
    Failed,  // poll failed; errno says why
};

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT). With a cancel check it waits in
// short slices and asks the check before each; a signal cuts a slice short. Without one it waits
// as a blocking read or write would.
Readiness WaitUntilReady(int fd, short events, const CancelCheck& cancelled);
