// SPDX-License-Identifier: Apache-2.0
#include "formats/FrameFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

// Row and column both change the byte, so a swapped, flipped or shifted picture shows.
std::vector<uint8_t> MakeFrame(size_t length = kFrameBytes)
{
    // One step right adds 7 to the byte and one step down adds 640 * 7 + 3, which is 131 mod 256.
    // The cast drops the higher bits.
    std::vector<uint8_t> frame(length);
    for (size_t i = 0; i < length; ++i)
        frame[i] = static_cast<uint8_t>(i * 7 + i / 640 * 3);
    return frame;
}

// Red sits in the lowest byte and blue in the third. The shifts bind tighter than the ors, so
// ColourRef(0x12, 0x34, 0x56) is 0x563412.
constexpr uint32_t ColourRef(uint32_t red, uint32_t green, uint32_t blue) { return red | green << 8 | blue << 16; }

// A frame byte with the channel levels expected for it, shared by the packed and the grey test.
struct ColourCase {
    uint8_t byte;
    uint32_t red, green, blue;
};

// Bits 5-4 hold red, 3-2 green and 1-0 blue. 0x1B is 00 01 10 11, giving levels 1, 2, 3 and so 64,
// 128, 192. The highest level is 3 * 64 = 192, so packed white is not 255.
TEST(FrameColour, PackedByteShowsEachTwoBitLevelTimes64)
{
    const ColourCase cases[] = {
        {0x3F, 192, 192, 192},
        {0x30, 192, 0, 0},
        {0x0C, 0, 192, 0},
        {0x03, 0, 0, 192},
        {0x15, 64, 64, 64},
        {0x2A, 128, 128, 128},
        {0xFF, 192, 192, 192},
        {0x00, 0, 0, 0},
        {0x1B, 64, 128, 192},
        {0xC0, 0, 0, 0},
        {0x64, 128, 64, 0},
    };
    for (const ColourCase& c : cases)
        EXPECT_EQ(PackedColour(c.byte), ColourRef(c.red, c.green, c.blue)) << "byte 0x" << std::hex << int{c.byte};
}

// Spells out the shifts instead of using the ColourRef helper, so a channel mix-up in the helper
// cannot hide the same mix-up in PackedColour.
TEST(FrameColour, ColourRefKeepsRedLowAndBlueHigh)
{
    EXPECT_EQ(PackedColour(0x30), 192u);
    EXPECT_EQ(PackedColour(0x0C), 192u << 8);
    EXPECT_EQ(PackedColour(0x03), 192u << 16);
}

TEST(FrameColour, PackedIgnoresTopTwoBits)
{
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(PackedColour(static_cast<uint8_t>(v)), PackedColour(static_cast<uint8_t>(v & 0x3F))) << "byte " << v;
}

// Unlike the packed colour, grey uses the full byte, so 0xFF reaches 255 in each channel.
TEST(FrameColour, GrayByteIsTheSameLevelInAllChannels)
{
    const ColourCase cases[] = {
        {0x00, 0, 0, 0},
        {0x80, 128, 128, 128},
        {0xFF, 255, 255, 255},
        {0x12, 0x12, 0x12, 0x12},
    };
    for (const ColourCase& c : cases)
        EXPECT_EQ(GrayColour(c.byte), ColourRef(c.red, c.green, c.blue)) << "byte 0x" << std::hex << int{c.byte};
}

// Red and blue change places and the alpha byte becomes 0xFF: 0x00563412 turns into 0xFF123456.
// The case of 0 shows that black is opaque too, not transparent.
TEST(FrameColour, ColourRefBecomesOpaqueRgb32)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {ColourRef(192, 0, 0), 0xFFC00000u},
        {ColourRef(0, 192, 0), 0xFF00C000u},
        {ColourRef(0, 0, 192), 0xFF0000C0u},
        {ColourRef(0x12, 0x34, 0x56), 0xFF123456u},
        {0, 0xFF000000u},
    };
    for (const auto& [colourRef, rgb32] : cases)
        EXPECT_EQ(ColourRefToRgb32(colourRef), rgb32) << "COLORREF 0x" << std::hex << colourRef;
}

// Pairs a renderer with the colour function it must agree with and the inclusive canvas corners of
// its picture, so the preview tests can run the same checks on both viewers.
struct ViewerCase {
    const char* name;
    Picture (*render)(std::span<const uint8_t>);
    uint32_t (*colour)(uint8_t);
    int firstX, firstY, lastX, lastY;
};

// Both pictures span 640 by 480: 50 + 639 = 689 across, and 100 + 479 = 579 or 101 + 479 = 580
// down.
const ViewerCase kViewers[] = {
    {"grey", RenderGrayFrame, GrayColour, 50, 100, 689, 579},
    {"packed", RenderPackedFrame, PackedColour, 50, 101, 689, 580},
};

TEST(FramePreview, FirstAndLastFrameBytesLandOnTheViewersCorners)
{
    for (const ViewerCase& viewer : kViewers) {
        SCOPED_TRACE(viewer.name);
        const Picture picture = viewer.render(MakeFrame());
        ASSERT_EQ(picture.pixels.size(), kFrameBytes);
        // The last index is 307199; its remainder by the width is column 639 and its quotient is
        // row 479. Added to the origin, they must give the far corner.
        const size_t last = kFrameBytes - 1;
        EXPECT_EQ(picture.originX, viewer.firstX);
        EXPECT_EQ(picture.originY, viewer.firstY);
        EXPECT_EQ(picture.originX + static_cast<int>(last % kFrameWidth), viewer.lastX);
        EXPECT_EQ(picture.originY + static_cast<int>(last / kFrameWidth), viewer.lastY);
    }
}

TEST(FramePreview, EveryPixelIsTheViewersColourOfItsFrameByte)
{
    const std::vector<uint8_t> frame = MakeFrame();
    for (const ViewerCase& viewer : kViewers) {
        SCOPED_TRACE(viewer.name);
        const Picture picture = viewer.render(frame);
        ASSERT_EQ(picture.pixels.size(), kFrameBytes);
        // Mismatches are counted and reported once. An expectation per pixel could print up to
        // 307200 failures.
        size_t wrong = 0;
        size_t firstWrong = 0;
        for (size_t i = 0; i < kFrameBytes; ++i) {
            // The counter is touched on a mismatch alone, since && stops early, and the comparison
            // with 0 sees its old value. firstWrong therefore keeps the first bad index.
            if (picture.pixels[i] != ColourRefToRgb32(viewer.colour(frame[i])) && wrong++ == 0)
                firstWrong = i;
        }
        EXPECT_EQ(wrong, 0u) << "first at column " << firstWrong % kFrameWidth << ", row " << firstWrong / kFrameWidth;
    }
}

TEST(FramePreview, UniformFramesGiveUniformPictures)
{
    const struct {
        Picture (*render)(std::span<const uint8_t>);
        uint8_t byte;
        uint32_t rgb32;
    } cases[] = {
        {RenderGrayFrame, 0x80, 0xFF808080u},
        {RenderPackedFrame, 0x3F, 0xFFC0C0C0u},
        {RenderPackedFrame, 0x30, 0xFFC00000u},
        {RenderPackedFrame, 0xC3, 0xFF0000C0u},
    };
    for (const auto& c : cases) {
        // A frame of one repeated byte must give one repeated colour; the count below would reveal
        // a stray pixel that the checks of both ends miss.
        const Picture picture = c.render(std::vector<uint8_t>(kFrameBytes, c.byte));
        ASSERT_EQ(picture.pixels.size(), kFrameBytes);
        EXPECT_EQ(picture.pixels.front(), c.rgb32) << "byte 0x" << std::hex << int{c.byte};
        EXPECT_EQ(picture.pixels.back(), c.rgb32) << "byte 0x" << std::hex << int{c.byte};
        EXPECT_EQ(
            std::count(picture.pixels.begin(), picture.pixels.end(), c.rgb32), static_cast<std::ptrdiff_t>(kFrameBytes))
            << "byte 0x" << std::hex << int{c.byte};
    }
}

TEST(FramePreview, BytesAfterTheFrameAreIgnored)
{
    std::vector<uint8_t> longer = MakeFrame(kFrameBytes + 1000);
    std::fill(longer.begin() + kFrameBytes, longer.end(), uint8_t{0x3F});
    // Holds just the first frame of the longer data, so equal pixels prove that the 1000 bytes of
    // 0x3F behind it had no effect.
    const std::vector<uint8_t> frame(longer.begin(), longer.begin() + kFrameBytes);
    for (const ViewerCase& viewer : kViewers) {
        SCOPED_TRACE(viewer.name);
        EXPECT_EQ(viewer.render(longer).pixels, viewer.render(frame).pixels);
    }
}

TEST(FramePreview, ShortFrameGivesNoPixels)
{
    // The empty frame, a single byte and one byte too few: a short frame yields no pixels at all,
    // rather than a part of the picture.
    for (const size_t length : {size_t{0}, size_t{1}, kFrameBytes - 1}) {
        const std::vector<uint8_t> frame = MakeFrame(length);
        for (const ViewerCase& viewer : kViewers)
            EXPECT_TRUE(viewer.render(frame).pixels.empty()) << viewer.name << ", " << length;
    }
}

// Written out byte by byte rather than derived, so a wrong field or byte order shows.
// clang-format off
constexpr std::array<uint8_t, 54> kExpectedBmpHeader = {
    0x42, 0x4D,              // B M
    0x36, 0x10, 0x0E, 0x00,  // 921654
    0x00, 0x00, 0x00, 0x00,
    0x36, 0x00, 0x00, 0x00,  // 54
    0x28, 0x00, 0x00, 0x00,  // 40
    0x80, 0x02, 0x00, 0x00,  // 640
    0xE0, 0x01, 0x00, 0x00,  // 480
    0x01, 0x00,
    0x18, 0x00,              // 24
    0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
};
// clang-format on

TEST(FrameBmp, HeaderIsTheFixedGray640x480Header)
{
    const std::vector<uint8_t> bmp = FrameToBmp(MakeFrame());
    // 54 header bytes plus 640 * 480 * 3 = 921600 pixel bytes. In hex the total is 0x0E1036,
    // stored low byte first as 36 10 0E 00.
    ASSERT_EQ(bmp.size(), 921654u);
    EXPECT_EQ(std::vector<uint8_t>(bmp.begin(), bmp.begin() + 2), (std::vector<uint8_t>{0x42, 0x4D}));
    EXPECT_EQ(std::vector<uint8_t>(bmp.begin() + 2, bmp.begin() + 6), (std::vector<uint8_t>{0x36, 0x10, 0x0E, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(bmp.begin() + 10, bmp.begin() + 14), (std::vector<uint8_t>{0x36, 0x00, 0x00, 0x00}));
    // The image size field stays 0, which BMP allows for uncompressed pixels. Filling it in would
    // change the header bytes expected here.
    EXPECT_EQ(std::vector<uint8_t>(bmp.begin() + 34, bmp.begin() + 38), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(bmp.begin(), bmp.begin() + 54),
        std::vector<uint8_t>(kExpectedBmpHeader.begin(), kExpectedBmpHeader.end()));
}

TEST(FrameBmp, CornersHoldBottomLeftFirstAndTopRightLast)
{
    const std::vector<uint8_t> frame = MakeFrame();
    // Checks the test data itself: the two corner bytes are 29 and 121. If they were equal, a
    // picture stored upside down could pass.
    ASSERT_NE(frame[306560], frame[639]);
    const std::vector<uint8_t> bmp = FrameToBmp(frame);
    ASSERT_EQ(bmp.size(), kFrameBmpBytes);
    for (size_t i = 54; i < 57; ++i)
        EXPECT_EQ(bmp[i], frame[306560]) << "byte " << i;
    for (size_t i = bmp.size() - 3; i < bmp.size(); ++i)
        EXPECT_EQ(bmp[i], frame[639]) << "byte " << i;
}

TEST(FrameBmp, StoredRowsRunBottomUpWithThreeEqualBytesPerPixel)
{
    const std::vector<uint8_t> frame = MakeFrame();
    const std::vector<uint8_t> bmp = FrameToBmp(frame);
    ASSERT_EQ(bmp.size(), kFrameBmpBytes);
    size_t wrong = 0;
    size_t firstWrong = 0;
    for (size_t stored = 0; stored < 480; ++stored) {
        for (size_t column = 0; column < 640; ++column) {
            // Stored row 0 is picture row 479, and stored row 479 is picture row 0.
            const uint8_t grey = frame[(479 - stored) * 640 + column];
            for (size_t channel = 0; channel < 3; ++channel) {
                // A stored row takes 640 * 3 = 1920 bytes, a multiple of 4, so it needs no
                // padding. Stored row 1, column 2, channel 0 is at 54 + 1920 + 6 = 1980 and holds
                // frame byte 478 * 640 + 2 = 305922.
                const size_t offset = 54 + stored * 1920 + column * 3 + channel;
                if (bmp[offset] != grey && wrong++ == 0)
                    firstWrong = offset;
            }
        }
    }
    EXPECT_EQ(wrong, 0u) << "first at file offset " << firstWrong;
}

TEST(FrameBmp, BytesAfterTheFrameAreIgnored)
{
    std::vector<uint8_t> longer = MakeFrame(kFrameBytes + 1000);
    std::fill(longer.begin() + kFrameBytes, longer.end(), uint8_t{0xAB});
    const std::vector<uint8_t> frame(longer.begin(), longer.begin() + kFrameBytes);
    const std::vector<uint8_t> bmp = FrameToBmp(frame);
    ASSERT_EQ(bmp.size(), kFrameBmpBytes);
    EXPECT_EQ(FrameToBmp(longer), bmp);
}

TEST(FrameBmp, ShortFrameGivesNoBmp)
{
    for (const size_t length : {size_t{0}, size_t{1}, kFrameBytes - 1}) {
        EXPECT_TRUE(FrameToBmp(MakeFrame(length)).empty()) << length;
        // The buffer is large enough, so the refusal can come just from the frame's length. The
        // 0x5A filling makes a header written before the check visible.
        std::vector<uint8_t> out(kFrameBmpBytes, 0x5A);
        EXPECT_FALSE(WriteFrameBmp(MakeFrame(length), out)) << length;
        EXPECT_EQ(std::count(out.begin(), out.end(), 0x5A), static_cast<std::ptrdiff_t>(out.size()));
    }
}

TEST(FrameBmp, WritingIntoABufferFillsOnlyTheBmpBytes)
{
    const std::vector<uint8_t> frame = MakeFrame();
    // Sixteen spare bytes behind the BMP catch a write past its end; they must still hold 0x5A
    // afterwards.
    std::vector<uint8_t> out(kFrameBmpBytes + 16, 0x5A);
    ASSERT_TRUE(WriteFrameBmp(frame, out));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + kFrameBmpBytes), FrameToBmp(frame));
    EXPECT_EQ(std::count(out.begin() + kFrameBmpBytes, out.end(), 0x5A), 16);
}

TEST(FrameBmp, BufferTooSmallIsLeftUntouched)
{
    // One byte short of the needed size. The size has to be checked before the first write, since
    // the buffer must come back unchanged.
    std::vector<uint8_t> out(kFrameBmpBytes - 1, 0x5A);
    EXPECT_FALSE(WriteFrameBmp(MakeFrame(), out));
    EXPECT_EQ(std::count(out.begin(), out.end(), 0x5A), static_cast<std::ptrdiff_t>(out.size()));
}

TEST(FrameLength, ShortFileIsRefusedWithItsLengthAndTheNeededLength)
{
    // An empty result means the length is accepted, which starts at exactly 307200. Longer files
    // pass because the surplus is ignored. A length of 1 takes the singular "byte", and the last
    // case lies beyond the 32-bit range.
    const std::pair<uint64_t, std::optional<std::string>> cases[] = {
        {0, "the frame file holds 0 bytes; a frame needs 307200 bytes"},
        {1, "the frame file holds 1 byte; a frame needs 307200 bytes"},
        {1000, "the frame file holds 1000 bytes; a frame needs 307200 bytes"},
        {307199, "the frame file holds 307199 bytes; a frame needs 307200 bytes"},
        {307200, std::nullopt},
        {307201, std::nullopt},
        {5'000'000'000ull, std::nullopt},
    };
    for (const auto& [length, message] : cases)
        EXPECT_EQ(CheckFrameLength(length), message) << "length " << length;
}

}  // namespace
