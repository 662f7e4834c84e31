// SPDX-License-Identifier: Apache-2.0
#pragma once
// An output that is one of the command's inputs, or two outputs that are one file, would lose a
// file without a word: the input, or the first output.

#include <filesystem>
#include <span>
#include <string>

// The sentence that names both files of the first such pair, or empty. Files are the same when
// they are one inode (so hard and symbolic links count) or, before they exist, one name; an output
// is taken where its symbolic links lead, existing or not. Outputs that are devices, FIFOs or
// inherited descriptors ("-", /dev/stdout) are written in place, replace nothing and are not
// checked; the input "-" is standard input.
std::string CheckOutputs(std::span<const std::filesystem::path> inputs, std::span<const std::filesystem::path> outputs);
