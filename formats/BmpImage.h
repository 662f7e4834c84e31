// SPDX-License-Identifier: Apache-2.0
#pragma once

// 24-bit BMP pictures turned into the splicer's packed 6-bit pixels, and the
// texts and preview made from them. Plain C++: bytes in, bytes out.

#include "formats/ByteSink.h"
#include "formats/CancelCheck.h"
#include "formats/Catalogue.h"
#include "formats/Picture.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The header fields the conversion uses, as stored in the file.
struct BmpHeader {
    uint32_t bfOffBits = 0;
    int32_t biWidth = 0;
    int32_t biHeight = 0;
    uint16_t biBitCount = 0;
    uint32_t biCompression = 0;
    uint32_t biSizeImage = 0;
};

// The refusals the dialog and tarvel-cli show, in Tarvel's long-standing words.
inline constexpr char kNotBmpText[] = N_("This is not a bmp file!");
inline constexpr char kWrongFormatText[] = N_(" 图片格式错误，请重新选择！");

enum class BmpProblem {
    None,  // accepted: the conversion can rely on the file
    NotBmp,  // does not begin with "BM"
    HeaderTruncated,  // shorter than the 54 bytes of the two headers
    PixelOffsetInsideHeader,  // bfOffBits < 54
    PixelOffsetPastEnd,  // bfOffBits beyond the end of the file
    BitCountNot24,  // header readable, but not 24 bits per pixel (told before any offset)
    Compressed,  // biCompression other than BI_RGB (0)
    NegativeDimensions,  // biWidth or biHeight < 0 (top-down pictures included)
    DimensionsTooLarge,  // biWidth * biHeight does not fit the 32-bit pixel count
    PixelDataTruncated,  // the file ends before the pixel rows it declares
    Stopped,  // accepted, but the cancel check stopped the conversion
};

struct BmpParse {
    BmpProblem problem = BmpProblem::NotBmp;
    // Filled from the file whenever it holds the whole 54-byte header, that
    // is for every problem except NotBmp and HeaderTruncated.
    BmpHeader header;
    // English explanation of a refusal; empty when accepted.
    std::string message;

    bool accepted() const { return problem == BmpProblem::None; }
    bool hasHeader() const { return problem != BmpProblem::NotBmp && problem != BmpProblem::HeaderTruncated; }
};

// Packed pixels, `width` * `height` bytes, in the row order of the file.
struct PackedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

struct BmpConversion {
    BmpParse parse;
    PackedImage image;  // empty unless parse.accepted()
    // The stored rows the image was made from, height * stride bytes: a view
    // into the file given, empty unless parse.accepted().
    std::span<const uint8_t> pixelRows;
};

constexpr uint8_t PackPixel(uint8_t blue, uint8_t green, uint8_t red)
{
    return static_cast<uint8_t>((blue >> 6) | ((green >> 6) << 2) | ((red >> 6) << 4));
}

// Bytes of one stored row: 3 * width raised to a multiple of 4.
constexpr uint64_t BmpRowStride(uint32_t width) { return (uint64_t{3} * width + 3) / 4 * 4; }

// Never reads outside `file`, whatever it holds.
BmpParse ParseBmp(std::span<const uint8_t> file);

// The stored rows, `length` bytes from `offset`, taken out of the whole file: a picture that fills
// most of the file keeps the file's own buffer, so it is never held twice; a small one in a large
// file is copied, so the buffer it would waste is freed. `file` is left empty or as it was.
std::vector<uint8_t> TakeStoredRows(std::vector<uint8_t>& file, size_t offset, size_t length);

// Parses, and converts when the file is accepted; `cancelled` is asked between rows, and a stop
// leaves the image empty with the problem Stopped.
BmpConversion ConvertBmp(std::span<const uint8_t> file, const CancelCheck& cancelled = {});

// "bmp size is %d  bmp height is %d  ,bmp width is %d \r" of the raw header values.
std::string BmpStatusLine(const BmpHeader& header);

// Stored row i, pixel j lands at (j + 50, height - i + 100): a bottom-up
// picture shows upright, its last stored row at y = 101. Each two-bit level
// c is drawn as the intensity 64 * c, as the packed frame viewer does.
// Only the top-left maxWidth x maxHeight pixels are rendered: what a window
// of bounded size can show, so a huge picture costs no huge preview.
// Throws std::invalid_argument when pixels.size() != width * height.
Picture MakePackedPreview(const PackedImage& image, uint32_t maxWidth = UINT32_MAX, uint32_t maxHeight = UINT32_MAX);

// The C array text of packed pixels, lines ended by a lone "\r"; the head shows width and height
// as given, the entries are the bytes of `pixels`. A stop ends the text where it stands.
void WriteImageArrayText(uint32_t width, uint32_t height, std::span<const uint8_t> pixels, const ByteSink& sink,
    const CancelCheck& cancelled = {});
