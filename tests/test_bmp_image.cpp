// SPDX-License-Identifier: Apache-2.0
#include "formats/BmpImage.h"
#include "formats/CArrayText.h"
#include "support/BmpBuilder.h"
#include "support/Collected.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks the way of a 24-bit bmp from file bytes to a packed image of one byte per pixel, and from
// there to C array text and to an on-screen preview. Tests build their files in memory with Bmp
// and PixelRows, and the helpers here cut or patch those bytes to make files that must be refused.
// A refused or stopped conversion has to leave both the image and its view of the rows empty,
// though the header may still be readable. The tests share no state, so they can run in any order.
std::string ImageText(const PackedImage& image)
{
    return Collected([&](const ByteSink& sink) { WriteImageArrayText(image.width, image.height, image.pixels, sink); });
}

std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// Works on a copy, so the caller's file stays whole. byBytes must not exceed the file's size, or
// the subtraction wraps round to a huge length.
std::vector<uint8_t> Shortened(std::vector<uint8_t> file, size_t byBytes)
{
    file.resize(file.size() - byBytes);
    return file;
}

// Patches bfOffBits alone, bytes 10 to 13 with the low byte first, and leaves the file's length as
// it is. So a 58-byte file can claim its pixels start at 0xFFFFFFFF.
std::vector<uint8_t> WithOffBits(std::vector<uint8_t> file, uint32_t offBits)
{
    for (int k = 0; k < 4; ++k)
        file[10 + k] = static_cast<uint8_t>(offBits >> (8 * k));
    return file;
}

TEST(BmpImage, PacksTheTwoHighBitsOfEachChannel)
{
    struct Case {
        Bgr bgr;
        uint8_t packed;
    };
    // Blue fills bits 0-1, green bits 2-3 and red bits 4-5. In the first case blue 0x40 gives 1,
    // green 0x80 gives 2 and red 0xC0 gives 3, so 3 * 16 + 2 * 4 + 1 = 0x39. The cases with 0x3F
    // and 0x7F sit just under a step, and show that the low six bits are cut off, not rounded.
    const Case cases[] = {
        {{0x40, 0x80, 0xC0}, 0x39},
        {{0xFF, 0xFF, 0xFF}, 0x3F},
        {{0x00, 0x00, 0x00}, 0x00},
        {{0x3F, 0x3F, 0x3F}, 0x00},
        {{0xC0, 0x3F, 0x3F}, 0x03},
        {{0x3F, 0xC0, 0x3F}, 0x0C},
        {{0x3F, 0x3F, 0xC0}, 0x30},
        {{0x7F, 0xBF, 0x41}, 0x19},
    };
    for (const Case& c : cases) {
        // The cast to int prints a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(testing::Message() << "packed " << int{c.packed});
        EXPECT_EQ(PackPixel(c.bgr[0], c.bgr[1], c.bgr[2]), c.packed);
        // The same pixel again through a whole file, so that PackPixel and the conversion cannot
        // drift apart in their channel order.
        const BmpConversion conversion = ConvertBmp(Bmp(1, 1).Pixels(PixelRows(1, {{c.bgr}})).Bytes());
        ASSERT_TRUE(conversion.parse.accepted()) << conversion.parse.message;
        EXPECT_EQ(conversion.image.pixels, std::vector<uint8_t>{c.packed});
    }
}

TEST(BmpImage, RowStrideIsThreeBytesPerPixelRaisedToAMultipleOfFour)
{
    // Width 5 takes 15 bytes, raised to 16; width 4 takes 12 and needs no padding. The largest
    // width gives 6442450941, raised to 6442450944, which no longer fits in 32 bits, so the stride
    // has to be computed in 64.
    const std::pair<uint32_t, uint64_t> cases[]
        = {{0, 0}, {1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {0x7FFFFFFF, 6442450944}};
    for (const auto& [width, stride] : cases)
        EXPECT_EQ(BmpRowStride(width), stride) << "width " << width;
}

TEST(BmpImage, ConvertsRowsInStoredOrderAndSkipsRowPadding)
{
    // 3 x 2: stride 12, so three padding bytes end each row.
    const std::vector<uint8_t> bmp3x2 = Bmp(3, 2)
                                            .Pixels(PixelRows(3,
                                                {{{0x00, 0x00, 0x00}, {0x40, 0x00, 0x00}, {0x00, 0x40, 0x00}},
                                                    {{0x00, 0x00, 0x40}, {0xFF, 0xFF, 0xFF}, {0x80, 0x80, 0x80}}}))
                                            .Bytes();
    // pixelRows points into the vector that was converted, as the check of its address below
    // shows, so the file is kept in a variable that outlives the conversion.
    const BmpConversion c3 = ConvertBmp(bmp3x2);
    ASSERT_TRUE(c3.parse.accepted()) << c3.parse.message;
    EXPECT_EQ(c3.image.width, 3u);
    EXPECT_EQ(c3.image.height, 2u);
    EXPECT_EQ(c3.image.pixels, (std::vector<uint8_t>{0x00, 0x01, 0x04, 0x10, 0x3F, 0x2A}));
    // The rows the image came from, padding included, inside the file.
    EXPECT_EQ(c3.pixelRows.data(), bmp3x2.data() + 54);
    // A span has no comparison of its own, so both sides are copied into vectors.
    EXPECT_EQ(std::vector<uint8_t>(c3.pixelRows.begin(), c3.pixelRows.end()),
        std::vector<uint8_t>(bmp3x2.begin() + 54, bmp3x2.end()));

    // 4 x 2: stride 12 with no padding.
    const std::vector<uint8_t> bmp4x2 = Bmp(4, 2)
                                            .Pixels(PixelRows(4,
                                                {{{0xC0, 0, 0}, {0, 0xC0, 0}, {0, 0, 0xC0}, {0x40, 0x40, 0x40}},
                                                    {{0, 0, 0}, {0x80, 0, 0}, {0, 0x80, 0}, {0, 0, 0x80}}}))
                                            .Bytes();
    // Makes sure that the file really holds no padding: 54 bytes of headers and two rows of 12.
    ASSERT_EQ(bmp4x2.size(), 54u + 24u);
    const BmpConversion c4 = ConvertBmp(bmp4x2);
    ASSERT_TRUE(c4.parse.accepted()) << c4.parse.message;
    EXPECT_EQ(c4.image.pixels, (std::vector<uint8_t>{0x03, 0x0C, 0x30, 0x15, 0x00, 0x02, 0x08, 0x20}));
}

TEST(BmpImage, PixelDataStartsAtTheOffsetTheHeaderGives)
{
    // A larger info block (as a V5 header has) moves the pixel data.
    // Bytes after the rows (a larger biSizeImage, trailing data) are not part of them.
    std::vector<uint8_t> file = Bmp(2, 1).OffBits(138).Pixels(PixelRows(2, {{{0xFF, 0, 0}, {0, 0, 0xFF}}})).Bytes();
    // Five bytes past the end of the rows; if they were counted, pixelRows would hold 13 bytes and
    // not the 8 of one padded row.
    file.insert(file.end(), 5, 0x77);
    const BmpConversion conversion = ConvertBmp(file);
    ASSERT_TRUE(conversion.parse.accepted()) << conversion.parse.message;
    EXPECT_EQ(conversion.parse.header.bfOffBits, 138u);
    EXPECT_EQ(conversion.image.pixels, (std::vector<uint8_t>{0x03, 0x30}));
    EXPECT_EQ(conversion.pixelRows.data(), file.data() + 138);
    EXPECT_EQ(conversion.pixelRows.size(), 8u);
}

// A side of 0 is accepted, not refused: the file needs no row bytes, the text keeps its frame
// around an empty list, and the preview is made without an exception.
TEST(BmpImage, EmptyPictureConvertsToEmptyImageAndMinimalText)
{
    struct Case {
        int32_t width;
        int32_t height;
        const char* text;
    };
    const Case cases[] = {
        {0, 5, "// 0 * 5 \r const U8 Image []= \r { \r\t\r }; \r"},
        {5, 0, "// 5 * 0 \r const U8 Image []= \r { \r\t\r }; \r"},
        {0, 0, "// 0 * 0 \r const U8 Image []= \r { \r\t\r }; \r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const BmpConversion conversion = ConvertBmp(Bmp(c.width, c.height).Bytes());
        ASSERT_TRUE(conversion.parse.accepted()) << conversion.parse.message;
        EXPECT_TRUE(conversion.image.pixels.empty());
        EXPECT_EQ(ImageText(conversion.image), c.text);
        EXPECT_TRUE(MakePackedPreview(conversion.image).pixels.empty());
    }
}

// The expected texts fix the layout: an entry takes six characters, with a space before the comma
// where the value has a single hex digit, and lines end in a carriage return alone. The break
// follows the tenth entry even when it is the last, so 10 entries end in an empty tabbed line
// while 9 do not.
TEST(BmpImage, ImageArrayTextByteForByte)
{
    struct Case {
        const char* name;
        PackedImage image;
        std::string text;
    };
    const Case cases[] = {
        {"3 x 1", {3, 1, {0x00, 0x05, 0x3F}}, "// 3 * 1 \r const U8 Image []= \r { \r\t 0x0 , 0x5 , 0x3f,\r }; \r"},
        {"two-digit values", {2, 1, {0x10, 0xAB}}, "// 2 * 1 \r const U8 Image []= \r { \r\t 0x10, 0xab,\r }; \r"},
        {"9 entries", {9, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
            "// 9 * 1 \r const U8 Image []= \r { \r\t"
            " 0x0 , 0x1 , 0x2 , 0x3 , 0x4 , 0x5 , 0x6 , 0x7 , 0x8 ,"
            "\r }; \r"},
        {"10 entries", {5, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
            "// 5 * 2 \r const U8 Image []= \r { \r\t"
            " 0x0 , 0x1 , 0x2 , 0x3 , 0x4 , 0x5 , 0x6 , 0x7 , 0x8 , 0x9 ,\r\t"
            "\r }; \r"},
        {"11 entries", {11, 1, {0x3F, 0x3E, 0x3D, 0x3C, 0x3B, 0x3A, 0x39, 0x38, 0x37, 0x36, 0x0F}},
            "// 11 * 1 \r const U8 Image []= \r { \r\t"
            " 0x3f, 0x3e, 0x3d, 0x3c, 0x3b, 0x3a, 0x39, 0x38, 0x37, 0x36,\r\t"
            " 0xf ,"
            "\r }; \r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ImageText(c.image), c.text);
    }
}

TEST(BmpImage, ImageArrayTextBreaksAfterEveryTenthEntry)
{
    // 25 entries make two full lines and a rest of five, so the break must come twice and not
    // after the rest.
    PackedImage image{25, 1, std::vector<uint8_t>(25, 0x2A)};
    const std::string text = ImageText(image);
    const std::string head = "// 25 * 1 \r const U8 Image []= \r { \r\t";
    const std::string ten = " 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a, 0x2a,";
    EXPECT_EQ(text, head + ten + "\r\t" + ten + "\r\t" + " 0x2a, 0x2a, 0x2a, 0x2a, 0x2a," + "\r }; \r");
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(BmpImage, LargeImageTextComesInPiecesOfAtMost64KiB)
{
    // 30300 entries of six characters and 3030 breaks of two make 187860 characters before the
    // frame is added. That is more than two pieces of 65536 can hold, so at least three must come.
    PackedImage image{300, 101, {}};
    std::string expected = "// 300 * 101 \r const U8 Image []= \r { \r\t";
    for (size_t k = 0; k < 300 * 101; ++k) {
        const uint8_t v = k % 2 == 0 ? 0x07 : 0x3C;
        image.pixels.push_back(v);
        expected += v == 0x07 ? " 0x7 ," : " 0x3c,";
        // k counts from 0, so the tenth entry is k = 9.
        if (k % 10 == 9)
            expected += "\r\t";
    }
    expected += "\r }; \r";

    std::string text;
    size_t pieces = 0;
    WriteImageArrayText(image.width, image.height, image.pixels, [&](std::span<const uint8_t> piece) {
        EXPECT_LE(piece.size(), 64u * 1024u);
        // A sink is never to be handed an empty piece.
        EXPECT_FALSE(piece.empty());
        text.append(piece.begin(), piece.end());
        ++pieces;
    });
    EXPECT_GT(pieces, 2u);
    // Compared inside EXPECT_TRUE so that a failure prints the two lengths and not two texts of
    // some 188000 characters.
    EXPECT_TRUE(text == expected) << "lengths " << text.size() << " and " << expected.size();
    EXPECT_TRUE(ImageText(image) == expected);
}

TEST(BmpImage, StatusLinePrintsRawHeaderValues)
{
    struct Case {
        int32_t width;
        int32_t height;
        uint32_t sizeImage;
        const char* line;
    };
    // The values are printed as the header holds them: a negative height keeps its sign, and the
    // unsigned size is shown as a signed number, so 0xFFFFFFFF reads as -1.
    const Case cases[] = {
        {320, 240, 230400, "bmp size is 230400  bmp height is 240  ,bmp width is 320 \r"},
        {7, -3, 0, "bmp size is 0  bmp height is -3  ,bmp width is 7 \r"},
        {1, 1, 0xFFFFFFFF, "bmp size is -1  bmp height is 1  ,bmp width is 1 \r"},
    };
    for (const Case& c : cases) {
        BmpHeader header;
        header.biWidth = c.width;
        header.biHeight = c.height;
        header.biSizeImage = c.sizeImage;
        EXPECT_EQ(BmpStatusLine(header), c.line);
    }

    // The same line from a parsed file. 320 pixels take 960 bytes, already a multiple of four, and
    // 240 such rows make the 230400.
    const BmpParse parse = ParseBmp(Bmp(320, 240).Pixels(Zeros(230400)).Bytes());
    ASSERT_TRUE(parse.accepted()) << parse.message;
    EXPECT_EQ(BmpStatusLine(parse.header), "bmp size is 230400  bmp height is 240  ,bmp width is 320 \r");
}

TEST(BmpImage, SizeImageFieldIsNotTrustedOnlyTheRowsMustBeThere)
{
    // 3 x 2 needs 24 bytes of rows.
    const std::vector<uint8_t> rows
        = PixelRows(3, {{{0xFF, 0, 0}, {0, 0xFF, 0}, {0, 0, 0xFF}}, {{0, 0, 0}, {0, 0, 0}, {0xFF, 0xFF, 0xFF}}});
    const std::vector<uint8_t> expected = {0x03, 0x0C, 0x30, 0x00, 0x00, 0x3F};
    // 24 is the true size and 18 the size without padding; the others are far off in both
    // directions. All of them must give the same image, and the header must still report the value
    // as stored.
    for (uint32_t sizeImage : {0u, 18u, 24u, 1000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(testing::Message() << "biSizeImage " << sizeImage);
        // The file is a temporary that is gone after this statement. The image has its own pixels
        // and can be read below, but pixelRows would point into freed memory, so this test leaves
        // it alone.
        const BmpConversion conversion = ConvertBmp(Bmp(3, 2).SizeImage(sizeImage).Pixels(rows).Bytes());
        ASSERT_TRUE(conversion.parse.accepted()) << conversion.parse.message;
        EXPECT_EQ(conversion.parse.header.biSizeImage, sizeImage);
        EXPECT_EQ(conversion.image.pixels, expected);
    }
}

TEST(BmpImage, RefusesFilesTheConversionCannotRelyOn)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        BmpProblem problem;
        // A part of the message, looked for anywhere in it; mostly the number or the words that
        // tell the user what was wrong.
        const char* messageWord;
    };
    // Only the second letter of the signature changes, so the refusal must look at both.
    std::vector<uint8_t> notBm = Bmp(1, 1).Pixels(Zeros(4)).Bytes();
    notBm[1] = 'A';
    const std::vector<uint8_t> truncatedRow = Shortened(Bmp(3, 2).Pixels(Zeros(24)).Bytes(), 1);
    const std::vector<uint8_t> valid = Bmp(1, 1).Pixels(Zeros(4)).Bytes();

    // Several cases sit right at a limit. Offset 53 is one byte inside the 54 bytes of headers.
    // 65536 x 65536 is 2 to the 32nd, one more than 32 bits hold. 2147483647 x 1 still fits there,
    // so it passes the check of the dimensions and is refused for its 6442450944 missing row bytes
    // instead.
    const Case cases[] = {
        {"empty file", {}, BmpProblem::NotBmp, "not a bmp"},
        {"signature BA", notBm, BmpProblem::NotBmp, "not a bmp"},
        {"shorter than 14 bytes", Shortened(valid, valid.size() - 13), BmpProblem::HeaderTruncated, "13 bytes"},
        {"shorter than 54 bytes", Shortened(valid, valid.size() - 53), BmpProblem::HeaderTruncated, "53 bytes"},
        {"bfOffBits 53", Bmp(1, 1).OffBits(53).Pixels(Zeros(4)).Bytes(), BmpProblem::PixelOffsetInsideHeader, "53"},
        {"bfOffBits 0", Bmp(1, 1).OffBits(0).Pixels(Zeros(4)).Bytes(), BmpProblem::PixelOffsetInsideHeader, "offset 0"},
        {"bfOffBits one past the end", Shortened(Bmp(0, 1).OffBits(55).Bytes(), 1), BmpProblem::PixelOffsetPastEnd,
            "55"},
        {"bfOffBits 0xFFFFFFFF", WithOffBits(valid, 0xFFFFFFFF), BmpProblem::PixelOffsetPastEnd, "4294967295"},
        {"compression 1", Bmp(1, 1).Compression(1).Pixels(Zeros(4)).Bytes(), BmpProblem::Compressed, "compression 1"},
        {"compression 3", Bmp(1, 1).Compression(3).Pixels(Zeros(4)).Bytes(), BmpProblem::Compressed, "compression 3"},
        {"negative width", Bmp(-1, 1).Pixels(Zeros(4)).Bytes(), BmpProblem::NegativeDimensions, "-1 x 1"},
        {"negative height (top-down)", Bmp(1, -1).Pixels(Zeros(4)).Bytes(), BmpProblem::NegativeDimensions, "top-down"},
        {"width x height overflows 32 bits", Bmp(0x10000, 0x10000).Bytes(), BmpProblem::DimensionsTooLarge,
            "65536 x 65536"},
        {"largest width and height", Bmp(0x7FFFFFFF, 0x7FFFFFFF).Bytes(), BmpProblem::DimensionsTooLarge,
            "2147483647 x 2147483647"},
        {"huge width in a small file", Bmp(0x7FFFFFFF, 1).Pixels(Zeros(12)).Bytes(), BmpProblem::PixelDataTruncated,
            "6442450944 bytes"},
        {"320 x 240 without pixel data", Bmp(320, 240).Bytes(), BmpProblem::PixelDataTruncated, "230400 bytes"},
        {"last row one byte short", truncatedRow, BmpProblem::PixelDataTruncated, "only 23 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BmpConversion conversion = ConvertBmp(c.file);
        EXPECT_EQ(conversion.parse.problem, c.problem);
        EXPECT_FALSE(conversion.parse.accepted());
        EXPECT_NE(conversion.parse.message.find(c.messageWord), std::string::npos) << conversion.parse.message;
        // A refusal must not leave a half-made image or rows that a caller could use by mistake.
        EXPECT_TRUE(conversion.image.pixels.empty());
        EXPECT_TRUE(conversion.pixelRows.empty());
    }
}

TEST(BmpImage, OtherBitCountsAreRefusedWithTheirHeaderFields)
{
    struct Case {
        uint16_t bitCount;
        uint32_t compression;
    };
    // An 8-bit picture has a 1024-byte palette and 1-byte pixels, so its rows
    // would not pass the 24-bit size check: the bit count must be refused first.
    for (const Case c : {Case{8, 0}, Case{8, 1}, Case{32, 3}, Case{1, 0}, Case{0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.bitCount << " bits");
        // As 24-bit pixels, 16 x 4 would need 4 rows of 48 bytes, 192 in all, and the file has 64.
        // The cases with compression 1 and 3 also show that the bit count is told before the
        // compression.
        const BmpParse parse = ParseBmp(Bmp(16, 4)
                                            .BitCount(c.bitCount)
                                            .Compression(c.compression)
                                            .SizeImage(64)
                                            .OffBits(54 + 1024)
                                            .Pixels(Zeros(64))
                                            .Bytes());
        EXPECT_EQ(parse.problem, BmpProblem::BitCountNot24);
        // The file is refused, yet its header stays readable, so that the status line can still be
        // shown for it.
        ASSERT_TRUE(parse.hasHeader());
        EXPECT_EQ(parse.header.biBitCount, c.bitCount);
        EXPECT_EQ(parse.header.biWidth, 16);
        EXPECT_EQ(parse.header.biHeight, 4);
        EXPECT_EQ(parse.header.biSizeImage, 64u);
        EXPECT_EQ(BmpStatusLine(parse.header), "bmp size is 64  bmp height is 4  ,bmp width is 16 \r");
        EXPECT_NE(parse.message.find(std::to_string(c.bitCount) + " bits"), std::string::npos) << parse.message;
    }
}

TEST(BmpImage, TheBitCountIsToldBeforeAnyOffset)
{
    struct Case {
        const char* name;
        uint16_t bitCount;
        uint32_t offBits;
    };
    // The status line and the format refusal come from the headers alone, whatever the offset says.
    for (const Case c : {Case{"8 bits, pixel data past the end", 8, 5000}, Case{"8 bits, pixel data at 0", 8, 0},
             Case{"32 bits, pixel data inside the headers", 32, 53}}) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> file = Bmp(16, 4).BitCount(c.bitCount).SizeImage(64).Pixels(Zeros(64)).Bytes();
        // Two bytes are enough for these offsets: 5000 is 0x1388, stored as 0x88 and then 0x13.
        // The check of bfOffBits below would fail if the two upper bytes were not zero.
        file[10] = static_cast<uint8_t>(c.offBits);
        file[11] = static_cast<uint8_t>(c.offBits >> 8);
        const BmpParse parse = ParseBmp(file);
        EXPECT_EQ(parse.problem, BmpProblem::BitCountNot24);
        EXPECT_EQ(parse.header.bfOffBits, c.offBits);
        EXPECT_EQ(BmpStatusLine(parse.header), "bmp size is 64  bmp height is 4  ,bmp width is 16 \r");
    }
    // Too short for the headers: refused as before, with no header to show.
    EXPECT_EQ(ParseBmp(Shortened(Bmp(16, 4).BitCount(8).Bytes(), 30)).problem, BmpProblem::HeaderTruncated);
}

TEST(BmpImage, AStopEndsTheConversionAndTheTextWhereTheyStand)
{
    // 1100 x 1000 pixels: the check is asked once the rows hold a million of them.
    const std::vector<uint8_t> file = Bmp(1100, 1000).Pixels(Zeros(size_t{3300} * 1000)).Bytes();
    // The same file is accepted when the check says to go on, so the refusal below comes from the
    // stop alone.
    ASSERT_TRUE(ConvertBmp(file, [](int) { return false; }).parse.accepted());
    int asked = 0;
    const BmpConversion stopped = ConvertBmp(file, [&asked](int) {
        ++asked;
        return true;
    });
    // Once told to stop, the conversion must not ask again.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(stopped.parse.problem, BmpProblem::Stopped);
    EXPECT_TRUE(stopped.parse.hasHeader());
    EXPECT_TRUE(stopped.image.pixels.empty());
    EXPECT_TRUE(stopped.pixelRows.empty());

    // The text hands on its first piece, then nothing once the check says stop.
    const std::vector<uint8_t> pixels(300 * 101, 0x2A);
    std::vector<size_t> pieces;
    int textAsked = 0;
    WriteImageArrayText(
        300, 101, pixels, [&](std::span<const uint8_t> piece) { pieces.push_back(piece.size()); },
        [&textAsked](int) { return ++textAsked >= 2; });
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_LE(pieces[0], CArrayTextWriter::kPieceSize);
    EXPECT_EQ(textAsked, 2);
}

TEST(BmpImage, EveryShortenedFileIsRefused)
{
    // The whole file has 78 bytes: 54 of headers and two rows of 12.
    const std::vector<uint8_t> whole
        = Bmp(3, 2)
              .SizeImage(0)
              .Pixels(PixelRows(3, {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {{10, 11, 12}, {13, 14, 15}, {16, 17, 18}}}))
              .Bytes();
    ASSERT_TRUE(ParseBmp(whole).accepted());
    for (size_t length = 0; length < whole.size(); ++length) {
        // A copy of exactly this length, so that a sanitizer sees any read past it.
        const std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(length));
        // Below two bytes there is no signature to read. At exactly 54 the pixel offset equals the
        // file's length, which is not yet past the end, so the file is refused for its missing
        // rows and not for its offset.
        const BmpProblem expected = length < 2 ? BmpProblem::NotBmp
            : length < 54                      ? BmpProblem::HeaderTruncated
                                               : BmpProblem::PixelDataTruncated;
        EXPECT_EQ(ConvertBmp(prefix).parse.problem, expected) << "length " << length;
    }
}

TEST(BmpImage, PreviewPutsTheLastStoredRowOnTopAtTheOrigin)
{
    // Stored bottom-up: row 0 is the bottom of the picture.
    const PackedImage image{3, 2, {0x39, 0x00, 0x3F, 0x01, 0x04, 0x10}};
    // Stored row 1 comes out on top at y = 101 and row 0 below it at y = 102. A channel's two bits
    // times 64 give its brightness, so 0x39 becomes 0xFFC08040, and white comes out as 0xC0C0C0,
    // not as full white.
    const Picture preview = MakePackedPreview(image);
    EXPECT_EQ(preview.originX, 50);
    EXPECT_EQ(preview.originY, 101);
    EXPECT_EQ(preview.width, 3u);
    EXPECT_EQ(preview.height, 2u);
    EXPECT_EQ(preview.pixels,
        (std::vector<uint32_t>{0xFF000040, 0xFF004000, 0xFF400000,  // y = 101
            0xFFC08040, 0xFF000000, 0xFFC0C0C0}));  // y = 102

    // The same picture by the per-pixel rule: (j + 50, height - i + 100).
    for (uint32_t i = 0; i < image.height; ++i) {
        for (uint32_t j = 0; j < image.width; ++j) {
            const int x = static_cast<int>(j) + 50;
            const int y = static_cast<int>(image.height - i) + 100;
            // Turns screen coordinates back into an index of the preview: for row 0, pixel 2, x is
            // 52 and y is 102, so the index is 1 * 3 + 2 = 5.
            const uint32_t at = static_cast<uint32_t>(y - preview.originY) * preview.width
                + static_cast<uint32_t>(x - preview.originX);
            const uint8_t v = image.pixels[i * image.width + j];
            const uint32_t colour
                = 0xFF000000u | (((v >> 4) & 3u) * 64 << 16) | (((v >> 2) & 3u) * 64 << 8) | ((v & 3u) * 64);
            EXPECT_EQ(preview.pixels[at], colour) << "row " << i << " pixel " << j;
        }
    }
}

TEST(BmpImage, PreviewRendersOnlyThePartThatCanShow)
{
    struct Case {
        const char* name;
        uint32_t width, height, maxWidth, maxHeight;
    };
    // The limits cut the picture without scaling it, and a limit of 0 gives an empty preview that
    // keeps its origin.
    const Case cases[] = {
        {"tall, cut at the bottom", 1, 20000, 811, 499},
        {"wide, cut at the right", 20000, 1, 811, 499},
        {"large both ways", 4096, 4096, 300, 200},
        {"no limit reached", 30, 20, 811, 499},
        {"no room at all", 30, 20, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackedImage image{c.width, c.height, std::vector<uint8_t>(size_t{c.width} * c.height)};
        // Steps of 7 through the 64 packed values (0, 7, 14 and so on to 63, then 6) make
        // neighbours in a row differ, so a shift by one column would show.
        for (size_t k = 0; k < image.pixels.size(); ++k)
            image.pixels[k] = static_cast<uint8_t>(k * 7 % 64);
        const Picture preview = MakePackedPreview(image, c.maxWidth, c.maxHeight);
        const uint32_t width = std::min(c.width, c.maxWidth);
        const uint32_t height = std::min(c.height, c.maxHeight);
        EXPECT_EQ(preview.originX, 50);
        EXPECT_EQ(preview.originY, 101);
        ASSERT_EQ(preview.width, width);
        ASSERT_EQ(preview.height, height);
        ASSERT_EQ(preview.pixels.size(), size_t{width} * height);
        // Each shown pixel is that of the whole picture at the same place: top rows, left columns.
        for (uint32_t top = 0; top < height; ++top) {
            for (uint32_t j = 0; j < width; ++j) {
                // The last stored row is the top one: with 20000 rows, top 0 reads row 19999 and
                // top 498 reads row 19501.
                const uint8_t v = image.pixels[size_t{c.height - 1 - top} * c.width + j];
                // ASSERT ends the test at the first wrong pixel; EXPECT could report tens of
                // thousands of them.
                ASSERT_EQ(preview.pixels[size_t{top} * width + j], kPackedRgb32[v]) << top << "," << j;
            }
        }
    }
}

TEST(BmpImage, PreviewIgnoresTheTwoTopBitsAndRefusesAMismatchedBuffer)
{
    // 0xC0 | 0x15 is 0xD5. Without its two top bits 0x15 remains, which is 1 in each channel, so
    // each shows as 0x40.
    EXPECT_EQ(MakePackedPreview({1, 1, {0xC0 | 0x15}}).pixels, std::vector<uint32_t>{0xFF404040});
    // 2 x 2 needs four pixels and gets three; the preview must throw rather than read past the
    // buffer.
    EXPECT_THROW(MakePackedPreview({2, 2, {1, 2, 3}}), std::invalid_argument);
}

}  // namespace

namespace {

TEST(BmpImage, StoredRowsAreTakenOutOfTheFileWithoutASecondLargeCopy)
{
    std::vector<uint8_t> bytes(100);
    // Byte k holds the value k, so rows taken from a wrong offset differ at once.
    for (size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = static_cast<uint8_t>(k);
    struct Case {
        const char* name;
        size_t offset;
        size_t length;
        bool keepsTheBuffer;
    };
    // Where the rows are most of the file, 70 or 90 of its 100 bytes, the result must reuse the
    // file's own buffer. For 20 bytes or none they are copied out, so that a small picture does
    // not keep a large buffer alive.
    const Case cases[] = {
        {"rows fill most of the file", 20, 70, true},
        {"rows to the end", 10, 90, true},
        {"a small picture in a large file", 54, 20, false},
        {"no rows", 54, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, since a call that keeps the buffer takes it away from the
        // file.
        std::vector<uint8_t> file = bytes;
        // Noted before the call, to tell afterwards by its address whether the buffer was reused.
        const uint8_t* buffer = file.data();
        const std::vector<uint8_t> rows = TakeStoredRows(file, c.offset, c.length);
        EXPECT_EQ(rows,
            std::vector<uint8_t>(bytes.begin() + ptrdiff_t(c.offset), bytes.begin() + ptrdiff_t(c.offset + c.length)));
        EXPECT_EQ(rows.data() == buffer, c.keepsTheBuffer);
        if (!c.keepsTheBuffer) {
            // Rows that were copied out must leave the file as it was. Where the buffer was
            // reused, the file's contents are not checked, and callers cannot count on them.
            EXPECT_EQ(file, bytes);
        }
    }
}

}  // namespace
