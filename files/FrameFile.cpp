// SPDX-License-Identifier: Apache-2.0
#include "files/FrameFile.h"

#include "files/FileName.h"
#include "formats/FrameFormat.h"

// Reads the start of a file and turns a length that CheckFrameLength refuses into an error.
InputFile ReadFrameFile(const std::filesystem::path& path, const CancelCheck& cancelled)
{
    InputFile file = ReadInputStart(path, kFrameBytes, cancelled);
    if (file.ok()) {
        if (const std::optional<std::string> tooShort = CheckFrameLength(file.bytes.size())) {
            file.error = "\"" + ShownName(path) + "\": " + *tooShort;
            // A refused file hands on no partial frame beside its error.
            file.bytes = {};
        }
    }
    return file;
}
