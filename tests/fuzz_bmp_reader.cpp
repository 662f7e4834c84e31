// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: any file given to the BMP reader is refused or converted
// without reading outside its bytes, and what it accepts is consistent.
// Built and run by tests/fuzz_bmp.sh.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "formats/BmpImage.h"
#include "support/Collected.h"

namespace {

// Aborts instead of using assert, so the checks also hold in a build with NDEBUG, and libFuzzer
// reports the abort as a crash with its input.
void Require(bool condition)
{
    if (!condition)
        std::abort();
}

const std::string kTextEnd = "\r }; \r";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> file(data, size);
    const BmpConversion conversion = ConvertBmp(file);
    const BmpParse& parse = conversion.parse;

    // Checked before the accepted test because a refused file may still have a header to describe.
    if (parse.hasHeader())
        Require(!BmpStatusLine(parse.header).empty());
    if (!parse.accepted()) {
        Require(!parse.message.empty());
        Require(conversion.image.pixels.empty());
        Require(conversion.pixelRows.empty());
        return 0;
    }

    const BmpHeader& header = parse.header;
    // 54 is the 14-byte file header plus the 40-byte info header; testing size first keeps data[0]
    // and data[1] within the input.
    Require(size >= 54 && data[0] == 'B' && data[1] == 'M');
    Require(header.bfOffBits >= 54 && header.bfOffBits <= size);
    Require(header.biBitCount == 24 && header.biCompression == 0);
    Require(header.biWidth >= 0 && header.biHeight >= 0);
    const uint64_t width = static_cast<uint32_t>(header.biWidth);
    const uint64_t height = static_cast<uint32_t>(header.biHeight);
    const uint64_t rowBytes = height * BmpRowStride(static_cast<uint32_t>(width));
    // The subtraction cannot wrap, since bfOffBits was just required to be at most size.
    Require(rowBytes <= size - header.bfOffBits);
    Require(conversion.pixelRows.size() == rowBytes);
    // The rows must be a view into the input at bfOffBits, not a copy; with no row bytes the
    // pointer is not compared.
    Require(rowBytes == 0 || conversion.pixelRows.data() == data + header.bfOffBits);

    const PackedImage& image = conversion.image;
    Require(image.width == width && image.height == height);
    Require(image.pixels.size() == width * height);
    for (uint8_t packed : image.pixels)
        Require(packed <= 0x3F);

    const Picture preview = MakePackedPreview(image);
    Require(preview.pixels.size() == image.pixels.size());

    const std::string text
        = Collected([&](const ByteSink& sink) { WriteImageArrayText(image.width, image.height, image.pixels, sink); });
    // At least six characters per pixel plus the ending: a 2 by 2 image needs 6 + 24 = 30. This
    // also keeps the subtraction in the next check from wrapping.
    Require(text.size() >= kTextEnd.size() + 6 * image.pixels.size());
    Require(text.compare(text.size() - kTextEnd.size(), kTextEnd.size(), kTextEnd) == 0);
    return 0;
}
