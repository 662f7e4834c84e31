// SPDX-License-Identifier: Apache-2.0
#pragma once
// A preview as an 8-bit RGB PNG, through libpng.

#include "formats/ByteSink.h"
#include "formats/Picture.h"

#include <string>

// Writes the picture's pixels (its place on the dialog plays no part); returns libpng's message
// when it could not, empty on success.
std::string WritePng(const Picture& picture, const ByteSink& sink);
