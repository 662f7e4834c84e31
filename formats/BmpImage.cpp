// SPDX-License-Identifier: Apache-2.0
#include "formats/BmpImage.h"

#include "formats/CArrayText.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

// Checks a BMP held in memory, packs its 24-bit pixels into one byte each and makes a preview, a
// status line and a C array text for such pictures. ParseBmp turns the header into either a
// refusal or a promise that the declared rows lie inside the file; ConvertBmp calls it first and
// indexes the rows on the strength of that promise. Packed pixels keep the file's row order, so
// the preview flips them while the text writer takes bytes as they come. The functions share no
// mutable state.
constexpr size_t kHeadersSize = 54;  // BITMAPFILEHEADER + BITMAPINFOHEADER
// A stop is asked for after rows of about this many pixels.
constexpr size_t kPixelsBetweenChecks = size_t{1} << 20;

// Callers have checked that offset + 4 <= file.size().
uint32_t ReadU32(std::span<const uint8_t> file, size_t offset)
{
    // BMP fields are little-endian: bytes 36 00 00 00 read as 54. Widening each byte before its
    // shift keeps a top byte of 0x80 or more out of the sign bit of an int.
    return uint32_t{file[offset]} | (uint32_t{file[offset + 1]} << 8) | (uint32_t{file[offset + 2]} << 16)
        | (uint32_t{file[offset + 3]} << 24);
}

uint16_t ReadU16(std::span<const uint8_t> file, size_t offset)
{
    return static_cast<uint16_t>(file[offset] | (file[offset + 1] << 8));
}

// The header is copied into the new result, so a caller may pass one that belongs to the very
// parse it is about to overwrite, as ConvertBmp does on a stop.
BmpParse Refuse(BmpProblem problem, const BmpHeader& header, std::string message)
{
    BmpParse parse;
    parse.problem = problem;
    parse.header = header;
    parse.message = std::move(message);
    return parse;
}

constexpr std::string_view kImageTextEnd = "\r }; \r";

std::string ImageTextHead(uint32_t width, uint32_t height)
{
    // Both numbers are printed signed, at most 11 characters each, so with 34 characters of fixed
    // text the head needs at most 56 bytes and is never cut.
    char head[96];
    const int length = std::snprintf(head, sizeof head, "// %d * %d \r const U8 Image []= \r { \r\t",
        static_cast<int32_t>(width), static_cast<int32_t>(height));
    return std::string(head, static_cast<size_t>(length));
}

}  // namespace

BmpParse ParseBmp(std::span<const uint8_t> file)
{
    BmpHeader header;
    // The size is tested first because the signature bytes may only be indexed when they exist.
    // Refusals up to the 54-byte test carry a header of zeros.
    if (file.size() < 2 || file[0] != 'B' || file[1] != 'M')
        return Refuse(BmpProblem::NotBmp, header, Tr(kNotBmpText));
    if (file.size() < kHeadersSize)
        return Refuse(BmpProblem::HeaderTruncated, header,
            Format(Tr("The file is %zu bytes long, too short for the 54 bytes of BMP headers."), file.size()));

    header.bfOffBits = ReadU32(file, 10);
    header.biWidth = static_cast<int32_t>(ReadU32(file, 18));
    header.biHeight = static_cast<int32_t>(ReadU32(file, 22));
    header.biBitCount = ReadU16(file, 28);
    header.biCompression = ReadU32(file, 30);
    header.biSizeImage = ReadU32(file, 34);

    // A picture of another bit count is told so from its header alone, whatever its offsets say.
    if (header.biBitCount != 24)
        return Refuse(BmpProblem::BitCountNot24, header,
            Format(Tr("The picture has %u bits per pixel; only 24-bit BMP pictures can be converted."),
                unsigned{header.biBitCount}));
    if (header.bfOffBits < kHeadersSize)
        return Refuse(BmpProblem::PixelOffsetInsideHeader, header,
            Format(Tr("The BMP pixel data offset %u lies inside the 54 bytes of BMP headers."), header.bfOffBits));
    // An offset equal to the file size passes, leaving no bytes for rows; that is enough only for
    // a picture without pixels. Passing this test also keeps the later subtraction from wrapping.
    if (header.bfOffBits > file.size())
        return Refuse(BmpProblem::PixelOffsetPastEnd, header,
            Format(Tr("The BMP pixel data offset %u lies past the end of the %zu-byte file."), header.bfOffBits,
                file.size()));
    if (header.biCompression != 0)
        return Refuse(BmpProblem::Compressed, header,
            Format(Tr("The BMP picture uses compression %u; only uncompressed (BI_RGB) pictures can be converted."),
                header.biCompression));
    if (header.biWidth < 0 || header.biHeight < 0)
        return Refuse(BmpProblem::NegativeDimensions, header,
            Format(Tr("The BMP picture has a negative width or height (%d x %d); top-down pictures are not supported."),
                header.biWidth, header.biHeight));

    // The sign test above makes these casts value-preserving, and 64 bits keep the product exact:
    // 65535 x 65537 is 2^32 - 1 and passes, while 65536 x 65536 is one more and is refused.
    const uint64_t width = static_cast<uint32_t>(header.biWidth);
    const uint64_t height = static_cast<uint32_t>(header.biHeight);
    // The dialog keeps the packed byte count in 32 bits.
    if (width * height > std::numeric_limits<uint32_t>::max())
        return Refuse(BmpProblem::DimensionsTooLarge, header,
            Format(
                Tr("The BMP picture declares %d x %d pixels, too many to convert."), header.biWidth, header.biHeight));

    // biSizeImage is only reported, never trusted: writers may store 0 or a
    // size that disagrees with the rows. The conversion reads height * stride
    // bytes, so exactly those must be in the file; a larger biSizeImage on a
    // file that still holds every row is accepted. Neither product overflows
    // 64 bits (both factors are below 2^31 and 3 * 2^31).
    const uint64_t rowBytes = height * BmpRowStride(static_cast<uint32_t>(width));
    const uint64_t available = file.size() - header.bfOffBits;
    if (rowBytes > available)
        return Refuse(BmpProblem::PixelDataTruncated, header,
            Format(
                Tr("The BMP picture declares %d x %d pixels in %llu bytes of rows from offset %u, but the file holds "
                   "only %llu bytes there."),
                header.biWidth, header.biHeight, static_cast<unsigned long long>(rowBytes), header.bfOffBits,
                static_cast<unsigned long long>(available)));

    BmpParse parse;
    parse.problem = BmpProblem::None;
    parse.header = header;
    return parse;
}

BmpConversion ConvertBmp(std::span<const uint8_t> file, const CancelCheck& cancelled)
{
    BmpConversion conversion;
    conversion.parse = ParseBmp(file);
    if (!conversion.parse.accepted())
        return conversion;
    const BmpHeader& header = conversion.parse.header;
    PackedImage& image = conversion.image;
    image.width = static_cast<uint32_t>(header.biWidth);
    image.height = static_cast<uint32_t>(header.biHeight);
    const size_t width = image.width;
    const size_t height = image.height;
    const size_t stride = BmpRowStride(image.width);
    // The parse has shown that these bytes exist, which subspan requires but does not check. The
    // view borrows the caller's buffer, so it is valid only as long as that buffer is.
    conversion.pixelRows = file.subspan(header.bfOffBits, height * stride);
    image.pixels.resize(width * height);
    // With a width of zero the loop below could still run through some two billion empty rows, and
    // its pixel count would never rise far enough to ask for a stop.
    if (image.pixels.empty())
        return conversion;

    const uint8_t* rows = conversion.pixelRows.data();
    uint8_t* packed = image.pixels.data();
    size_t sinceAsked = 0;
    for (size_t i = 0; i < height; ++i) {
        // The row about to be converted is counted in advance. At a width of 1024 the first
        // question comes before the 1024th row, and a picture of fewer than 2^20 pixels is
        // converted without asking.
        if ((sinceAsked += width) >= kPixelsBetweenChecks) {
            sinceAsked = 0;
            if (cancelled && cancelled(0)) {
                // The image and the view are emptied along with the changed problem, so a
                // half-converted picture never reaches the caller; the header survives for
                // display.
                conversion.parse = Refuse(BmpProblem::Stopped, header, Tr("The conversion was stopped."));
                conversion.image = {};
                conversion.pixelRows = {};
                return conversion;
            }
        }
        // Rows are found by stride in the file but by width in the output, which drops the
        // padding: at width 5 a stored row takes 16 bytes, 15 of them pixels, and yields 5.
        const uint8_t* bgr = rows + i * stride;
        uint8_t* out = packed + i * width;
        for (size_t j = 0; j < width; ++j)
            out[j] = PackPixel(bgr[3 * j], bgr[3 * j + 1], bgr[3 * j + 2]);
    }
    return conversion;
}

// The caller must ensure that offset + length does not exceed the file size. For a 1000-byte file,
// 400 bytes of rows are copied and 900 are cut out in place.
std::vector<uint8_t> TakeStoredRows(std::vector<uint8_t>& file, size_t offset, size_t length)
{
    if (length < file.size() / 2)
        return std::vector<uint8_t>(file.begin() + ptrdiff_t(offset), file.begin() + ptrdiff_t(offset + length));
    // The tail goes first, while offset + length still counts from the original start; the second
    // erase then shifts only the rows themselves.
    file.erase(file.begin() + ptrdiff_t(offset + length), file.end());
    file.erase(file.begin(), file.begin() + ptrdiff_t(offset));
    // The parameter is an lvalue reference, so without the move the vector would be copied and
    // held twice.
    return std::move(file);
}

// A biSizeImage above 2^31 - 1 shows as a negative number: 0xFFFFFFFF prints as -1.
std::string BmpStatusLine(const BmpHeader& header)
{
    // The dialog printed its unsigned members with %d.
    return Format(Tr("bmp size is %d  bmp height is %d  ,bmp width is %d \r"), static_cast<int32_t>(header.biSizeImage),
        header.biHeight, header.biWidth);
}

Picture MakePackedPreview(const PackedImage& image, uint32_t maxWidth, uint32_t maxHeight)
{
    const size_t width = image.width;
    const size_t height = image.height;
    // The row arithmetic below trusts width and height, so a buffer of another size is rejected
    // before it is indexed.
    if (image.pixels.size() != width * height)
        throw std::invalid_argument(
            "packed image holds " + std::to_string(image.pixels.size()) + " bytes, not width * height");
    Picture preview;
    preview.originX = kPackedPreviewX;
    preview.originY = kPackedPreviewY;
    preview.width = std::min(image.width, maxWidth);
    preview.height = std::min(image.height, maxHeight);
    const size_t shownWidth = preview.width;
    const size_t shownHeight = preview.height;
    preview.pixels.resize(shownWidth * shownHeight);
    if (preview.pixels.empty())
        return preview;  // a zero width may still come with billions of rows
    for (size_t top = 0; top < shownHeight; ++top) {
        // Counting rows back from the last turns the picture upright. With 3 rows and a maxHeight
        // of 2, stored rows 2 and 1 are drawn, so clipping loses the bottom of the shown picture.
        const uint8_t* row = image.pixels.data() + (height - 1 - top) * width;
        uint32_t* out = preview.pixels.data() + top * shownWidth;
        for (size_t j = 0; j < shownWidth; ++j)
            out[j] = kPackedRgb32[row[j]];
    }
    return preview;
}

// Width and height only fill the head and are not compared with the number of pixels. The final
// Flush is needed because the writer does not hand on its last partial piece by itself.
void WriteImageArrayText(uint32_t width, uint32_t height, std::span<const uint8_t> pixels, const ByteSink& sink,
    const CancelCheck& cancelled)
{
    CArrayTextWriter writer(sink, cancelled);
    writer.Put(ImageTextHead(width, height));
    writer.PutEntries(pixels, kPaddedHexEntries);
    writer.Put(kImageTextEnd);
    writer.Flush();
}
