// SPDX-License-Identifier: Apache-2.0
#include "formats/PngImage.h"

#include <png.h>

#include <csetjmp>
#include <vector>

namespace {

// Encodes a picture as PNG and passes the bytes to a sink as libpng produces them. WritePng hands
// libpng one PngOutput as both its error and its I/O pointer, which is how the callbacks reach the
// sink and the message. An error in WriteRows goes through OnError, which jumps back to the setjmp
// there; WriteRows then returns false and WritePng frees the structs as it does on success.
struct PngOutput {
    const ByteSink* sink;
    std::string error;
};

void WriteData(png_structp png, png_bytep data, png_size_t length)
{
    const auto* output = static_cast<PngOutput*>(png_get_io_ptr(png));
    (*output->sink)(std::span<const uint8_t>(data, length));
}

// Must exist though it does nothing: given a null flush function, libpng uses its own, which takes
// the I/O pointer for a FILE*.
void FlushData(png_structp) { }

// libpng requires that an error handler not return, so the message is copied first and the jump
// comes last.
void OnError(png_structp png, png_const_charp message)
{
    static_cast<PngOutput*>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) { }

// Kept apart from WritePng's locals: nothing with a destructor lives between setjmp and longjmp.
bool WriteRows(png_structp png, png_infop info, const Picture& picture, std::vector<png_byte>& row)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < picture.height; ++y) {
        const uint32_t* source = picture.pixels.data() + size_t{y} * picture.width;
        for (uint32_t x = 0; x < picture.width; ++x) {
            // The casts keep the low byte and the top 0xFF is dropped: 0xFF123456 is stored as 12
            // 34 56.
            row[3 * x] = static_cast<png_byte>(source[x] >> 16);
            row[3 * x + 1] = static_cast<png_byte>(source[x] >> 8);
            row[3 * x + 2] = static_cast<png_byte>(source[x]);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

std::string WritePng(const Picture& picture, const ByteSink& sink)
{
    if (picture.width == 0 || picture.height == 0 || picture.pixels.size() < size_t{picture.width} * picture.height)
        return "the picture is empty";
    PngOutput output{&sink, {}};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &output, OnError, OnWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        // Serves both failures: `png` may be null here, or valid with no info struct.
        png_destroy_write_struct(&png, nullptr);
        return "not enough memory for the PNG";
    }
    png_set_write_fn(png, &output, WriteData, FlushData);
    std::vector<png_byte> row(size_t{3} * picture.width);
    const bool written = WriteRows(png, info, picture, row);
    png_destroy_write_struct(&png, &info);
    return written ? std::string() : output.error;
}
