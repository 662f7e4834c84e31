// SPDX-License-Identifier: Apache-2.0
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

// Not zero, so padding can be told from black pixels and from the zero fill that Bytes() puts
// before the pixel data.
inline constexpr uint8_t kPadding = 0xEE;

// Pixel rows as a BMP stores them, each padded with kPadding to the stride.
inline std::vector<uint8_t> PixelRows(uint32_t width, const std::vector<std::vector<Bgr>>& rows)
{
    std::vector<uint8_t> data;
    for (const auto& row : rows) {
        const size_t start = data.size();
        for (const Bgr& pixel : row)
            data.insert(data.end(), pixel.begin(), pixel.end());
        // Counts from this row's start: at width 1, three pixel bytes grow to the stride of 4 with
        // one 0xEE. A row with more pixels than the stride holds is cut off.
        data.resize(start + BmpRowStride(width), kPadding);
    }
    return data;
}

// Appends the lowest byte first and drops what does not fit: 0x1234 in 2 bytes gives 0x34, 0x12.
// `bytes` must be at most 4, as a shift by 32 is undefined.
inline void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int k = 0; k < bytes; ++k)
        out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

// Writes a BMP file.
class Bmp {
public:
    // Nothing ties the size to the pixel data, so a test can state dimensions the data does not
    // match, negative ones included.
    Bmp(int32_t width, int32_t height)
        : m_width(width)
        , m_height(height)
    {
    }
    Bmp& Pixels(std::vector<uint8_t> data)
    {
        m_pixelData = std::move(data);
        return *this;
    }
    Bmp& BitCount(uint16_t bits)
    {
        m_bitCount = bits;
        return *this;
    }
    Bmp& Compression(uint32_t compression)
    {
        m_compression = compression;
        return *this;
    }
    Bmp& SizeImage(uint32_t size)
    {
        m_sizeImage = size;
        return *this;
    }
    Bmp& OffBits(uint32_t offset)
    {
        m_offBits = offset;
        return *this;
    }

    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> file = {'B', 'M'};
        // The 54 header bytes are written whatever m_offBits says, so a smaller offset still
        // counts as 54: offset 10 with 12 pixel bytes gives 66.
        PutLe(file, static_cast<uint32_t>(std::max<size_t>(m_offBits, 54) + m_pixelData.size()), 4);
        PutLe(file, 0, 4);
        PutLe(file, m_offBits, 4);
        PutLe(file, 40, 4);
        PutLe(file, static_cast<uint32_t>(m_width), 4);
        PutLe(file, static_cast<uint32_t>(m_height), 4);
        PutLe(file, 1, 2);
        PutLe(file, m_bitCount, 2);
        PutLe(file, m_compression, 4);
        PutLe(file, m_sizeImage.value_or(static_cast<uint32_t>(m_pixelData.size())), 4);
        PutLe(file, 2835, 4);
        PutLe(file, 2835, 4);
        PutLe(file, 0, 4);
        PutLe(file, 0, 4);
        // An offset of 70 puts 16 zero bytes between headers and pixels. One below 54 changes only
        // the field, and the pixels still follow the headers.
        if (m_offBits > file.size())
            file.resize(m_offBits, 0);
        file.insert(file.end(), m_pixelData.begin(), m_pixelData.end());
        return file;
    }

private:
    int32_t m_width;
    int32_t m_height;
    uint16_t m_bitCount = 24;
    uint32_t m_compression = 0;
    std::optional<uint32_t> m_sizeImage;  // default: the size of the pixel data
    uint32_t m_offBits = 54;
    std::vector<uint8_t> m_pixelData;
};
