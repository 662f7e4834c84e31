// SPDX-License-Identifier: Apache-2.0
#pragma once
// The folder each kind of file was last chosen in, so that a chooser starts where the user left
// off, also in the next run: one JSON object, {"updates": "/home/tech/fw", "frames": ...}, in
// folders.json beside the history (HistoryFolder()).

#include <filesystem>
#include <optional>
#include <string>

enum class FileKind { Updates, Frames, Pictures, Firmware };

// The folder kept for `kind`; nullopt when none is kept or it is no folder any more.
std::optional<std::filesystem::path> LastFolder(FileKind kind);

// Keeps `folder` for `kind` beside what is kept for the others; empty when it was kept, otherwise
// the warning that says why not.
std::string KeepLastFolder(FileKind kind, const std::filesystem::path& folder);
