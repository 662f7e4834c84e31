// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one way Tarvel writes a file: all or nothing. Errors come back as a sentence that names the
// file and the reason, ready for a message box.

#include "formats/ByteSink.h"

#include <filesystem>
#include <functional>
#include <span>
#include <string>

struct SaveResult {
    std::string error;  // empty on success
    bool notCreated = false;  // the file could not even be created or opened: nothing was written

    bool ok() const { return error.empty(); }
};

// Hands the output, piece by piece and in order, to the sink it is given; a text of hundreds of
// megabytes is never held whole. After a failed write the remaining pieces are dropped.
using OutputProducer = std::function<void(const ByteSink&)>;

// Writes a temporary file in the target's folder, unbuffered so that a short write is seen,
// syncs it and renames it over `path`: a failure (full disk, no permission, a size limit) leaves
// any earlier file as it was and no temporary behind. A symbolic link is followed, so the file it
// names is replaced; a device node or FIFO is written in place.
SaveResult SaveWholeFile(const std::filesystem::path& path, const OutputProducer& produce);
SaveResult SaveWholeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);
