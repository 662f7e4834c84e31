// SPDX-License-Identifier: Apache-2.0
#pragma once
// A frame file as the frame tools take it: read whole, refused when it is shorter than a frame.

#include "files/InputFile.h"

// `error` names the file and says what is wrong with it; longer files keep all their bytes.
InputFile ReadFrameFile(const std::filesystem::path& path);
