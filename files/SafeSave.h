// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one way Tarvel writes a file: all or nothing. Errors come back as a sentence that names the
// file and the reason, ready for a message box.

#include "formats/ByteSink.h"
#include "formats/CancelCheck.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

struct SaveResult {
    std::string error;  // empty on success
    bool notCreated = false;  // the file could not even be created or opened: nothing was written
    int errorNumber = 0;  // the system's reason (errno), 0 when the save itself refused the target
    int descriptor = -1;  // the inherited descriptor the output went through ("-", /dev/stdout), or -1
    bool stopped = false;  // the cancel check ended it; `error` says what the target holds

    bool ok() const { return error.empty(); }
};

// Hands the output, piece by piece and in order, to the sink it is given; a text of hundreds of
// megabytes is never held whole. After a failed write the remaining pieces are dropped. A target
// written in place is produced twice, once to count its bytes: the producer must give the same
// bytes each time.
using OutputProducer = std::function<void(const ByteSink&)>;

// A regular file is written as a new file in the target's folder, unbuffered so that a short
// write is seen, synced and renamed over `path`: a failure (full disk, no permission, a size
// limit, a stop) leaves any earlier file as it was and nothing new behind; the new file has no
// name until it is whole, so not even a killed process leaves one. A target this user may not
// write is refused, as opening it for writing would be.
//
// A file with other hard links, or one whose owner or group a new file would not have, is written
// through its own inode instead, so that every name shows the new bytes and the file keeps its
// owner: its space is reserved first, so a full disk or a size limit is found before a byte of it
// changes; once the writing has begun it is not stopped, and a failure after that (an I/O error)
// leaves the new bytes up to that point followed by the old ones, which the error says.
//
// A symbolic link is followed, so the file it names is written. A device node or FIFO is written
// in place. "-", /dev/stdout, /dev/fd/N and /proc/self/fd/N are written through the descriptor
// this process holds, where it stands. In a sticky folder that every user may write (/tmp), a
// link, FIFO or file of another user than this one or the folder's owner is refused: it may have
// been planted there to catch the save.
SaveResult SaveWholeFile(
    const std::filesystem::path& path, const OutputProducer& produce, const CancelCheck& cancelled = {});
SaveResult SaveWholeFile(
    const std::filesystem::path& path, std::span<const uint8_t> bytes, const CancelCheck& cancelled = {});

// Where a save to `path` lands: the name at the end of its symbolic links, whether that exists or
// not; nullopt when it is written through an inherited descriptor.
std::optional<std::filesystem::path> SaveTarget(const std::filesystem::path& path);
// The inherited descriptor a save to `path` is written through (1 for "-" and /dev/stdout), or -1.
int SaveDescriptor(const std::filesystem::path& path);
