// SPDX-License-Identifier: Apache-2.0
#pragma once
// A frame file as the frame tools take it: its first frame's bytes, refused when it is shorter.

#include "files/InputFile.h"

// `error` names the file and says what is wrong with it. Of a longer file or a stream only the
// first frame is read; the rest is never touched.
InputFile ReadFrameFile(const std::filesystem::path& path, const CancelCheck& cancelled = {});
