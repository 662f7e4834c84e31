// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a preview draws, and the colours the viewers give a byte. Plain C++.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// `pixels` holds width x height RGB32 colours (0xFFRRGGBB), row-major, top row first; the
// top-left one lands at (originX, originY) of the dialog's client area.
struct Picture {
    int originX = 0;
    int originY = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;
};

// Client-area position of the first pixel drawn by each viewer.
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

// The RGB32 pixel (0xFFRRGGBB) for a COLORREF.
constexpr uint32_t ColourRefToRgb32(uint32_t colour)
{
    const uint32_t red = colour & 0xFFu;
    const uint32_t green = (colour >> 8) & 0xFFu;
    const uint32_t blue = (colour >> 16) & 0xFFu;
    return 0xFF000000u | red << 16 | green << 8 | blue;
}

// RGB32 pixels for every byte value, so a preview costs one lookup per pixel.
using Rgb32Table = std::array<uint32_t, 256>;

constexpr Rgb32Table MakeRgb32Table(uint32_t (*colour)(uint8_t))
{
    Rgb32Table table{};
    for (size_t v = 0; v < table.size(); ++v)
        table[v] = ColourRefToRgb32(colour(static_cast<uint8_t>(v)));
    return table;
}

inline constexpr Rgb32Table kGrayRgb32 = MakeRgb32Table(GrayColour);
inline constexpr Rgb32Table kPackedRgb32 = MakeRgb32Table(PackedColour);
