// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a writer hands its sink, put together, for comparing with the bytes expected.

#include "formats/ByteSink.h"

#include <string>

template <typename Writer> std::string Collected(const Writer& write)
{
    std::string bytes;
    write(ByteSink([&bytes](std::span<const uint8_t> piece) { bytes.append(piece.begin(), piece.end()); }));
    return bytes;
}
