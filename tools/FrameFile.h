#pragma once
// A frame file as the frame tools take it: read whole, refused when it is shorter than a frame.

#include "dialog/FileIo.h"

// `error` names the file and says what is wrong with it; longer files keep all their bytes.
FileResult ReadFrameFile(const QString& path);
