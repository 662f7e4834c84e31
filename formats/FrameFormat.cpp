// SPDX-License-Identifier: Apache-2.0
#include "formats/FrameFormat.h"

#include "formats/Catalogue.h"

#include <array>
#include <cstring>

namespace {

// Both viewers place frame row r at one fixed offset, so the picture is the frame in its own
// order; the packed viewer's bottom-up drawing leaves the same end result.
Picture RenderFrame(std::span<const uint8_t> frame, int originX, int originY, const Rgb32Table& table)
{
    Picture picture{originX, originY, 0, 0, {}};
    // A short frame returns here with 0 x 0 size and no pixels, though the origin is already set.
    if (frame.size() < kFrameBytes)
        return picture;
    picture.width = kFrameWidth;
    picture.height = kFrameHeight;
    picture.pixels.resize(kFrameBytes);
    const uint8_t* source = frame.data();
    uint32_t* target = picture.pixels.data();
    // The byte itself is the index, and the table has 256 entries, so no pixel value can miss it.
    // In the grey table 0x80 gives 0xFF808080.
    for (size_t i = 0; i < kFrameBytes; ++i)
        target[i] = table[source[i]];
    return picture;
}

// 640 x 3 = 1920 bytes. BMP rows must fill whole groups of 4 bytes, so here stored row n starts at
// exactly n x 1920.
constexpr size_t kBmpRowBytes = size_t{kFrameWidth} * 3;
static_assert(kBmpRowBytes % 4 == 0, "BMP rows would need filler bytes");

// Lowest byte first: 0x4D42 with size 2 stores 0x42, then 0x4D.
constexpr void PutLittleEndian(
    std::array<uint8_t, kFrameBmpHeaderBytes>& header, size_t offset, uint64_t value, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        header[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr std::array<uint8_t, kFrameBmpHeaderBytes> MakeBmpHeader()
{
    // Fields not put below stay zero, which BMP reads as no compression (`biCompression`) and no
    // palette entries (`biClrUsed`).
    std::array<uint8_t, kFrameBmpHeaderBytes> header{};
    PutLittleEndian(header, 0, 0x4D42, 2);  // `bfType`, "BM"
    PutLittleEndian(header, 2, kFrameBmpBytes, 4);  // `bfSize`
    PutLittleEndian(header, 10, kFrameBmpHeaderBytes, 4);  // `bfOffBits`
    PutLittleEndian(header, 14, 40, 4);  // `biSize`
    PutLittleEndian(header, 18, kFrameWidth, 4);  // `biWidth`
    PutLittleEndian(header, 22, kFrameHeight, 4);  // `biHeight`, positive: bottom-up
    PutLittleEndian(header, 26, 1, 2);  // `biPlanes`
    PutLittleEndian(header, 28, 24, 2);  // `biBitCount`
    return header;
}

constexpr std::array<uint8_t, kFrameBmpHeaderBytes> kBmpHeader = MakeBmpHeader();

// BMP wants blue, green, red; with three equal bytes the order makes no difference.
void WriteGrayRow(const uint8_t* source, uint8_t* target)
{
    for (size_t c = 0; c < size_t{kFrameWidth}; ++c) {
        const uint8_t grey = source[c];
        target[3 * c] = grey;
        target[3 * c + 1] = grey;
        target[3 * c + 2] = grey;
    }
}

}  // namespace

Picture RenderGrayFrame(std::span<const uint8_t> frame)
{
    return RenderFrame(frame, kGrayPreviewX, kGrayPreviewY, kGrayRgb32);
}

Picture RenderPackedFrame(std::span<const uint8_t> frame)
{
    return RenderFrame(frame, kPackedPreviewX, kPackedPreviewY, kPackedRgb32);
}

bool WriteFrameBmp(std::span<const uint8_t> frame, std::span<uint8_t> out)
{
    // The copies below use raw pointers without bounds checks, so they rely on both of these
    // sizes.
    if (frame.size() < kFrameBytes || out.size() < kFrameBmpBytes)
        return false;
    std::memcpy(out.data(), kBmpHeader.data(), kBmpHeader.size());
    uint8_t* pixelArray = out.data() + kFrameBmpHeaderBytes;
    for (size_t stored = 0; stored < size_t{kFrameHeight}; ++stored) {
        // Turns the rows over: stored row 0 takes frame row 479, stored row 479 takes frame row 0.
        const size_t frameRow = kFrameHeight - 1 - stored;
        WriteGrayRow(frame.data() + frameRow * kFrameWidth, pixelArray + stored * kBmpRowBytes);
    }
    return true;
}

std::vector<uint8_t> FrameToBmp(std::span<const uint8_t> frame)
{
    if (frame.size() < kFrameBytes)
        return {};
    std::vector<uint8_t> bmp(kFrameBmpBytes);
    // The result needs no check: the frame's length was tested above and `bmp` has exactly the
    // size asked for.
    WriteFrameBmp(frame, bmp);
    return bmp;
}

std::optional<std::string> CheckFrameLength(uint64_t length)
{
    if (length >= kFrameBytes)
        return std::nullopt;
    // The cast matches %llu, since uint64_t may be a different type of the same width.
    return Format(length == 1 ? Tr("the frame file holds %llu byte; a frame needs %zu bytes")
                              : Tr("the frame file holds %llu bytes; a frame needs %zu bytes"),
        static_cast<unsigned long long>(length), kFrameBytes);
}
