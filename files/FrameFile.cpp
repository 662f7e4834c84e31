// SPDX-License-Identifier: Apache-2.0
#include "files/FrameFile.h"

#include "files/FileName.h"
#include "formats/FrameFormat.h"

InputFile ReadFrameFile(const std::filesystem::path& path)
{
    // Only the first frame's bytes are used; a regular file of any length is accepted as before.
    InputFile file = ReadInputFile(path, UINT64_MAX);
    if (file.ok()) {
        if (const std::optional<std::string> tooShort = CheckFrameLength(file.bytes.size())) {
            file.error = "\"" + ShownName(path) + "\": " + *tooShort;
            file.bytes = {};
        }
    }
    return file;
}
