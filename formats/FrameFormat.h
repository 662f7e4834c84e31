// SPDX-License-Identifier: Apache-2.0
#pragma once
// The splicer's raw frame (640 x 480 one-byte pixels, top row first) and what is made of it:
// the grey and packed previews and the 24-bit grey BMP. Plain C++, no Qt.
//
// Every function that takes a frame reads only its first kFrameBytes bytes and ignores the rest.
// A frame shorter than that gives an empty result (or `false`) and is never read past its end;
// CheckFrameLength words the refusal for the user.

#include "formats/Picture.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

inline constexpr int kFrameWidth = 640;
inline constexpr int kFrameHeight = 480;
inline constexpr size_t kFrameBytes = 307200;
inline constexpr size_t kFrameBlockBytes = 64;
inline constexpr size_t kFrameBlocks = 4800;
inline constexpr size_t kFrameBmpHeaderBytes = 54;
inline constexpr size_t kFrameBmpPixelBytes = 921600;
inline constexpr size_t kFrameBmpBytes = 921654;

static_assert(kFrameBytes == size_t{kFrameWidth} * kFrameHeight);
static_assert(kFrameBytes == kFrameBlocks * kFrameBlockBytes);
static_assert(kFrameBmpBytes == kFrameBmpHeaderBytes + kFrameBmpPixelBytes);
static_assert(kFrameBmpPixelBytes == kFrameBytes * 3);

// A whole preview, kFrameWidth x kFrameHeight, at the viewer's place; empty for a short frame.
Picture RenderGrayFrame(std::span<const uint8_t> frame);
Picture RenderPackedFrame(std::span<const uint8_t> frame);

// The kFrameBmpBytes-byte grey BMP of a frame, rows bottom-up; empty for a short frame.
std::vector<uint8_t> FrameToBmp(std::span<const uint8_t> frame);

// Writes the same BMP into the first kFrameBmpBytes bytes of `out`. Returns false, writing
// nothing, when the frame is short or `out` is smaller than kFrameBmpBytes.
bool WriteFrameBmp(std::span<const uint8_t> frame, std::span<uint8_t> out);

// A message for a frame file of `length` bytes that is too short to be a frame; nullopt when
// it holds at least kFrameBytes bytes.
std::optional<std::string> CheckFrameLength(uint64_t length);
