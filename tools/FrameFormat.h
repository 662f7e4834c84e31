#pragma once
// The splicer's raw frame (640 x 480 one-byte pixels, top row first) and what is made of it:
// the grey and packed previews and the 24-bit grey BMP. Plain C++, no Qt.
//
// Every function that takes a frame reads only its first kFrameBytes bytes and ignores the rest.
// A frame shorter than that gives an empty result (or `false`) and is never read past its end;
// CheckFrameLength words the refusal for the user.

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

// Client-area position of frame pixel (0, 0) in each viewer.
inline constexpr int kGrayPreviewX = 50;
inline constexpr int kGrayPreviewY = 100;
inline constexpr int kPackedPreviewX = 50;
inline constexpr int kPackedPreviewY = 101;

// Colours are COLORREF values: red in bits 0-7, green in 8-15, blue in 16-23, bits 24-31 zero.
constexpr uint32_t GrayColour(uint8_t v) { return uint32_t{v} | uint32_t{v} << 8 | uint32_t{v} << 16; }

// Bits 7-6 are not part of a packed pixel; each two-bit level c shows as c x 64, so 192 at most.
constexpr uint32_t PackedColour(uint8_t v)
{
    const uint32_t p = v & 0x3Fu;
    const uint32_t red = ((p >> 4) & 3u) * 64u;
    const uint32_t green = ((p >> 2) & 3u) * 64u;
    const uint32_t blue = (p & 3u) * 64u;
    return red | green << 8 | blue << 16;
}

// Qt's RGB32 pixel (0xFFRRGGBB) for a COLORREF.
constexpr uint32_t ColourRefToRgb32(uint32_t colour)
{
    const uint32_t red = colour & 0xFFu;
    const uint32_t green = (colour >> 8) & 0xFFu;
    const uint32_t blue = (colour >> 16) & 0xFFu;
    return 0xFF000000u | red << 16 | green << 8 | blue;
}

// A whole preview: `pixels` holds kFrameWidth x kFrameHeight RGB32 values, row-major, top row
// first, and belongs at (originX, originY) of the client area. Empty for a short frame.
struct FramePicture {
    int originX = 0;
    int originY = 0;
    std::vector<uint32_t> pixels;
};

FramePicture RenderGrayFrame(std::span<const uint8_t> frame);
FramePicture RenderPackedFrame(std::span<const uint8_t> frame);

// The kFrameBmpBytes-byte grey BMP of a frame, rows bottom-up; empty for a short frame.
std::vector<uint8_t> FrameToBmp(std::span<const uint8_t> frame);

// Writes the same BMP into the first kFrameBmpBytes bytes of `out`. Returns false, writing
// nothing, when the frame is short or `out` is smaller than kFrameBmpBytes.
bool WriteFrameBmp(std::span<const uint8_t> frame, std::span<uint8_t> out);

// A message for a frame file of `length` bytes that is too short to be a frame; nullopt when
// it holds at least kFrameBytes bytes.
std::optional<std::string> CheckFrameLength(uint64_t length);
