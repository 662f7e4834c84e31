#pragma once
// BMP files made in code for the tests: every field not set is that of a plain 24-bit picture.

#include "formats/BmpImage.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

using Bgr = std::array<uint8_t, 3>;

inline constexpr uint8_t kPadding = 0xEE;

// Pixel rows as a BMP stores them, each padded with kPadding to the stride.
inline std::vector<uint8_t> PixelRows(uint32_t width, const std::vector<std::vector<Bgr>>& rows)
{
    std::vector<uint8_t> data;
    for (const auto& row : rows) {
        const size_t start = data.size();
        for (const Bgr& pixel : row) {
            data.insert(data.end(), pixel.begin(), pixel.end());
        }
        data.resize(start + BmpRowStride(width), kPadding);
    }
    return data;
}

inline void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int k = 0; k < bytes; ++k) {
        out.push_back(static_cast<uint8_t>(value >> (8 * k)));
    }
}

// Writes a BMP file.
class Bmp {
public:
    Bmp(int32_t width, int32_t height)
        : width_(width)
        , height_(height)
    {
    }
    Bmp& Pixels(std::vector<uint8_t> data)
    {
        pixelData_ = std::move(data);
        return *this;
    }
    Bmp& BitCount(uint16_t bits)
    {
        bitCount_ = bits;
        return *this;
    }
    Bmp& Compression(uint32_t compression)
    {
        compression_ = compression;
        return *this;
    }
    Bmp& SizeImage(uint32_t size)
    {
        sizeImage_ = size;
        return *this;
    }
    Bmp& OffBits(uint32_t offset)
    {
        offBits_ = offset;
        return *this;
    }

    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> file = {'B', 'M'};
        PutLe(file, static_cast<uint32_t>(std::max<size_t>(offBits_, 54) + pixelData_.size()), 4);
        PutLe(file, 0, 4);
        PutLe(file, offBits_, 4);
        PutLe(file, 40, 4);
        PutLe(file, static_cast<uint32_t>(width_), 4);
        PutLe(file, static_cast<uint32_t>(height_), 4);
        PutLe(file, 1, 2);
        PutLe(file, bitCount_, 2);
        PutLe(file, compression_, 4);
        PutLe(file, sizeImage_.value_or(static_cast<uint32_t>(pixelData_.size())), 4);
        PutLe(file, 2835, 4);
        PutLe(file, 2835, 4);
        PutLe(file, 0, 4);
        PutLe(file, 0, 4);
        if (offBits_ > file.size()) {
            file.resize(offBits_, 0);
        }
        file.insert(file.end(), pixelData_.begin(), pixelData_.end());
        return file;
    }

private:
    int32_t width_;
    int32_t height_;
    uint16_t bitCount_ = 24;
    uint32_t compression_ = 0;
    std::optional<uint32_t> sizeImage_;  // default: the size of the pixel data
    uint32_t offBits_ = 54;
    std::vector<uint8_t> pixelData_;
};
