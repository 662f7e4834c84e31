// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reading an input: a regular file, or a pipe, FIFO or character device read to its end; "-" is
// standard input. Errors come back as a sentence that names the file and the reason, ready for a
// message box.

#include "formats/CancelCheck.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The commands count bytes in 32 bits: the update header counts blocks of them, the firmware and
// picture lengths are unsigned 32-bit.
inline constexpr uint64_t kLargestInput = UINT32_MAX;

struct InputFile {
    std::vector<uint8_t> bytes;
    std::string error;  // empty on success
    bool stopped = false;  // the cancel check ended the read; `error` says so

    bool ok() const { return error.empty(); }
};

// The whole input, at most `maxBytes` bytes: a longer regular file is refused unread, a longer
// stream as soon as it has given one byte more. A FIFO that no program writes yet is waited on.
// `cancelled` is asked between chunks and during every wait; a stop gives nothing but `stopped`.
InputFile ReadInputFile(
    const std::filesystem::path& path, uint64_t maxBytes = kLargestInput, const CancelCheck& cancelled = {});

// The first `count` bytes of the input, or all of a shorter one; what follows them is never read.
InputFile ReadInputStart(const std::filesystem::path& path, uint64_t count, const CancelCheck& cancelled = {});
