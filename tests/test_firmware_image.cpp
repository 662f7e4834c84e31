// SPDX-License-Identifier: Apache-2.0
#include "formats/CArrayText.h"
#include "formats/CodePage936.h"
#include "formats/FirmwareImage.h"
#include "support/Collected.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks the building blocks of the firmware outputs without a dialog or files: bit reversal, the
// label's conversion to code page 936 and to its code block, the fill, and the two writers. The
// caller reverses the input once and passes the same reversed bytes to the text writer and the
// image writer, neither of which reverses anything itself. Both hand their output to a sink in
// pieces; FirmwareText and FirmwareImage join these for comparison, while other tests look at the
// pieces themselves. Label text becomes code page bytes first, and the writers take those bytes.
const std::string kArrayOpening = "Const U8 FPGA []= { \r";
const std::string kArrayEnd = "\r }; \r";

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> bytes) { return std::vector<uint8_t>(bytes); }

// The pieces the writers hand out, put together.
std::string FirmwareText(uint64_t sizeId, std::string_view label, std::span<const uint8_t> reversed)
{
    return Collected([&](const ByteSink& sink) { WriteFirmwareText(sizeId, label, reversed, sink); });
}

std::vector<uint8_t> FirmwareImage(std::span<const uint8_t> reversed, std::string_view label)
{
    std::vector<uint8_t> image;
    // The sink copies each piece at once, so nothing here depends on how long the writer keeps the
    // memory behind it.
    WriteFirmwareImage(reversed, label,
        [&image](std::span<const uint8_t> piece) { image.insert(image.end(), piece.begin(), piece.end()); });
    return image;
}

TEST(FirmwareImage, ReverseBitsExamples)
{
    // For example 0x12 is 00010010, which read backwards is 01001000 or 0x48. 0xA5 is the same in
    // both directions.
    const std::pair<uint8_t, uint8_t> cases[] = {
        {0x01, 0x80},
        {0x12, 0x48},
        {0x0F, 0xF0},
        {0xC0, 0x03},
        {0xA5, 0xA5},
        {0x00, 0x00},
        {0xFF, 0xFF},
        {0x2C, 0x34},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ReverseBits(in), out) << "input " << int{in};
}

TEST(FirmwareImage, ReverseBitsMovesBitKToSevenMinusKAndUndoesItself)
{
    for (unsigned v = 0; v < 256; ++v) {
        const uint8_t value = static_cast<uint8_t>(v);
        const uint8_t reversed = ReverseBits(value);
        EXPECT_EQ(ReverseBits(reversed), value) << "input " << v;
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ((value >> k) & 1, (reversed >> (7 - k)) & 1) << "input " << v << " bit " << k;
    }
}

TEST(FirmwareImage, EncodeLabelCharByItsTable)
{
    struct Case {
        char labelByte;
        int code;  // -1: no code, the block byte is left as it was
    };
    // Digits take 1 to 10, capitals 11 to 36 and small letters 37 to 62. The characters just
    // outside these ranges, such as '/', '@' and '[', have no code, except ':' right after '9',
    // which has one of its own. NUL and space share 0.
    const Case cases[] = {
        {'\0', 0},
        {' ', 0},
        {'0', 1},
        {'9', 10},
        {'A', 11},
        {'Z', 36},
        {'a', 37},
        {'z', 62},
        {':', 0x4F},
        {'.', 0x54},
        {'-', -1},
        {'/', -1},
        {';', -1},
        {'@', -1},
        {'[', -1},
        {'`', -1},
        {'{', -1},
        {'\x7F', -1},
        {'\x01', -1},
        {'\x1F', -1},
    };
    for (const Case& c : cases) {
        // Two different starting values tell a byte that was left alone from one that was set to
        // 0xFF.
        for (uint8_t before : {uint8_t{0xFF}, uint8_t{0x12}}) {
            uint8_t block = before;
            EncodeLabelChar(&c.labelByte, &block);
            EXPECT_EQ(block, c.code < 0 ? before : c.code) << "label byte " << int{static_cast<uint8_t>(c.labelByte)};
        }
    }
}

TEST(FirmwareImage, EncodeLabelCharLeavesEveryByteFrom0x80Unchanged)
{
    // These bytes are negative where char is signed, so they must neither match a range nor serve
    // as an index. Both halves of a double-byte character can fall here.
    for (unsigned v = 0x80; v < 0x100; ++v) {
        const char labelByte = static_cast<char>(v);
        uint8_t block = 0xFF;
        EncodeLabelChar(&labelByte, &block);
        EXPECT_EQ(block, 0xFF) << "label byte " << v;
        block = 0x21;
        EncodeLabelChar(&labelByte, &block);
        EXPECT_EQ(block, 0x21) << "label byte " << v;
    }
}

TEST(FirmwareImage, LabelBlockHoldsOneCodeOrFFPerByte)
{
    struct Case {
        const char* name;
        std::string label;
        std::vector<uint8_t> block;
    };
    // 'V' is the 22nd capital, so its code is 11 + 21 = 32 or 0x20. A byte without a code still
    // takes its place as 0xFF, and a NUL does not end the label here, although it does in the text
    // output.
    const Case cases[] = {
        {"V1.2", "V1.2", Bytes({0x20, 0x02, 0x54, 0x03})},
        {"a b:", "a b:", Bytes({0x25, 0x00, 0x26, 0x4F})},
        {"minus sign", "-", Bytes({0xFF})},
        {"double-byte character", "x\xD6\xD0y", Bytes({0x3C, 0xFF, 0xFF, 0x3D})},
        {"empty", "", Bytes({})},
        {"NUL inside", std::string("A\0B", 3), Bytes({0x0B, 0x00, 0x0C})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MakeLabelBlock(c.label), c.block) << c.name;
}

TEST(FirmwareImage, LabelTextBecomesCodePage936Bytes)
{
    struct Case {
        const char* name;
        std::u32string text;
        std::string bytes;
    };
    // The euro sign takes a single byte, 0x80. In the fourth case the emoji and the no-break space
    // are both missing from the code page and give one '?' each.
    const Case cases[] = {
        {"ASCII", U"V1.2 a b:", "V1.2 a b:"},
        {"double-byte characters", U"\u4E2D\u6587-1", "\xD6\xD0\xCE\xC4-1"},
        {"middle dot and euro sign", U"\u00B7\u20AC", "\xA1\xA4\x80"},
        {"outside the code page", U"a\U0001F600\u00A0b", "a??b"},
        {"lone surrogate and replacement character", U"\xD800\uFFFD", "??"},
        {"NUL kept", std::u32string(U"A\0B", 3), std::string("A\0B", 3)},
        {"empty", U"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToCodePage936(c.text), c.bytes) << c.name;
}

TEST(FirmwareImage, EveryCharacterKeepsAtLeastOneByte)
{
    // Characters the code page lacks become '?'; glibc drops the tag characters without an error.
    struct Case {
        const char* name;
        char32_t first;
        char32_t last;
        char32_t step;
    };
    // With a step of 0x10000 a range visits one character in each of the 16 planes above the
    // first, at the start of the plane in one case and at its end in the other.
    const Case questionMarks[] = {
        {"tag characters", 0xE0000, 0xE007F, 1},
        {"one from every plane above the first", 0x10000, 0x10FFFF, 0x10000},
        {"last of every plane above the first", 0x1FFFF, 0x10FFFF, 0x10000},
        {"emoji", 0x1F600, 0x1F64F, 1},
        {"private use beyond the code page", 0xF0000, 0xF0010, 1},
    };
    for (const Case& c : questionMarks)
        for (char32_t code = c.first; code <= c.last; code += c.step)
            ASSERT_EQ(ToCodePage936(std::u32string(1, code)), "?") << c.name << " U+" << std::hex << uint32_t(code);

    // The whole first plane: one or two bytes for each character, never none.
    for (char32_t code = 0; code <= 0xFFFF; ++code) {
        const size_t length = ToCodePage936(std::u32string(1, code)).size();
        ASSERT_TRUE(length == 1 || length == 2) << "U+" << std::hex << uint32_t(code) << ": " << length;
    }
    // A \U escape takes exactly eight digits, so the B after the first one is a letter of its own.
    // The characters around a replaced one have to stay in place.
    EXPECT_EQ(ToCodePage936(U"A\U000E0041B\U000E007F"), "A?B?");
}

TEST(FirmwareImage, LabelBlockLengthIsLabelLengthModulo256)
{
    // The block length behaves like an 8-bit count: 300 label bytes leave 300 - 256 = 44, and 256
    // leave none.
    const std::pair<size_t, size_t> cases[] = {{255, 255}, {256, 0}, {300, 44}, {511, 255}};
    for (const auto& [labelLength, blockLength] : cases) {
        std::string label(labelLength, '?');
        for (size_t k = 0; k < labelLength; ++k)
            label[k] = static_cast<char>('0' + k % 10);
        const std::vector<uint8_t> block = MakeLabelBlock(label);
        ASSERT_EQ(block.size(), blockLength) << "label of " << labelLength;
        // The label repeats the digits 0 to 9, whose codes are 1 to 10. Finding them from the
        // first byte on shows that the block takes the start of the label and not its end.
        for (size_t k = 0; k < blockLength; ++k)
            EXPECT_EQ(block[k], k % 10 + 1) << "label of " << labelLength << " byte " << k;
    }
}

TEST(FirmwareImage, FillReachesTheNext64ByteBoundaryWithAtLeastOneByte)
{
    // The fill is 64 less the remainder of the length: 100 leaves 36, so 28 bytes follow. A length
    // already on a boundary gets a whole 64 and not 0. The lengths from 0x100000000 up would go
    // wrong if cut to 32 bits only where the low bits differ, so they mainly pin the 64-bit
    // argument.
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, 64},
        {1, 63},
        {63, 1},
        {64, 64},
        {65, 63},
        {100, 28},
        {128, 64},
        {0x100000000, 64},
        {0x100000001, 63},
        {0xFFFFFFFF, 1},
    };
    for (const auto& [length, fill] : cases)
        EXPECT_EQ(FirmwareFillLength(length), fill) << "input of " << length;
}

TEST(FirmwareImage, ImageIsReversedInputThenFillThenLabelBlock)
{
    const std::vector<uint8_t> block = {0x20, 0x02, 0x54, 0x03};
    const std::pair<size_t, size_t> cases[] = {{100, 28}, {128, 64}, {63, 1}, {0, 64}};
    for (const auto& [length, fill] : cases) {
        SCOPED_TRACE(testing::Message() << "input of " << length);
        std::vector<uint8_t> input(length);
        // The factor 7 is odd, so the values do not repeat within 256 bytes and a misplaced byte
        // shows.
        for (size_t k = 0; k < length; ++k)
            input[k] = static_cast<uint8_t>(k * 7 + 1);
        std::vector<uint8_t> reversed = input;
        ReverseBitsInPlace(reversed);
        const std::vector<uint8_t> image = FirmwareImage(reversed, "V1.2");
        // For 100 bytes of input this is 100 + 28 + 4 = 132. The label block lies outside the
        // 64-byte alignment.
        ASSERT_EQ(image.size(), length + fill + 4);
        EXPECT_EQ((length + fill) % 64, 0u);
        for (size_t k = 0; k < length; ++k)
            ASSERT_EQ(image[k], ReverseBits(input[k])) << "byte " << k;
        EXPECT_TRUE(
            std::all_of(image.begin() + length, image.begin() + length + fill, [](uint8_t v) { return v == 0xFF; }));
        EXPECT_TRUE(std::equal(block.begin(), block.end(), image.end() - 4));
    }
}

TEST(FirmwareImage, BothOutputsCarryTheReversedBytes)
{
    std::vector<uint8_t> reversed = Bytes({0x01, 0x00, 0xFF});
    ReverseBitsInPlace(reversed);
    EXPECT_EQ(FirmwareText(reversed.size(), "V1.2", reversed),
        " file size id 0x3 \rV1.2\r" + kArrayOpening + " 0x80, 0x0, 0xff," + kArrayEnd);
    std::vector<uint8_t> image = Bytes({0x80, 0x00, 0xFF});
    // Three bytes of input and 61 of fill make 64.
    image.insert(image.end(), 61, 0xFF);
    image.insert(image.end(), {0x20, 0x02, 0x54, 0x03});
    EXPECT_EQ(FirmwareImage(reversed, "V1.2"), image);
}

TEST(FirmwareImage, FirmwareTextByteForByte)
{
    struct Case {
        const char* name;
        uint64_t sizeId;
        std::string label;
        std::vector<uint8_t> reversed;
        std::string text;
    };
    // The size in the heading is the number passed in, not the count of bytes, as the empty input
    // with 0x10000 shows. A row break follows each tenth entry even when no entry comes after it,
    // so nine and ten entries end differently.
    const Case cases[] = {
        {"empty input", 0x10000, "V1.2", {}, " file size id 0x10000 \rV1.2\rConst U8 FPGA []= { \r\r }; \r"},
        {"empty label", 0x10000, "", Bytes({0x80}), " file size id 0x10000 \r\rConst U8 FPGA []= { \r 0x80,\r }; \r"},
        {"nine entries", 9, "a b:", Bytes({0, 1, 2, 0x0F, 0x10, 0x11, 0x7F, 0x80, 0xFE}),
            " file size id 0x9 \ra b:\rConst U8 FPGA []= { \r"
            " 0x0, 0x1, 0x2, 0xf, 0x10, 0x11, 0x7f, 0x80, 0xfe,"
            "\r }; \r"},
        {"ten entries", 10, "a b:", Bytes({0, 1, 2, 0x0F, 0x10, 0x11, 0x7F, 0x80, 0xFE, 0xFF}),
            " file size id 0xa \ra b:\rConst U8 FPGA []= { \r"
            " 0x0, 0x1, 0x2, 0xf, 0x10, 0x11, 0x7f, 0x80, 0xfe, 0xff,\r\t"
            "\r }; \r"},
        {"eleven entries", 11, "L", Bytes({9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xAB}),
            " file size id 0xb \rL\rConst U8 FPGA []= { \r"
            " 0x9, 0x8, 0x7, 0x6, 0x5, 0x4, 0x3, 0x2, 0x1, 0x0,\r\t"
            " 0xab,"
            "\r }; \r"},
        {"label bytes as given", 0xDEADBEEF, "\xD6\xD0-1", Bytes({0x5A}),
            " file size id 0xdeadbeef \r\xD6\xD0-1\rConst U8 FPGA []= { \r 0x5a,\r }; \r"},
        {"label ends at a NUL", 0x140000000, std::string("AB\0CD", 5), Bytes({}),
            " file size id 0x140000000 \rAB\rConst U8 FPGA []= { \r\r }; \r"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FirmwareText(c.sizeId, c.label, c.reversed), c.text) << c.name;
}

// Index of the first byte where the two differ, or npos: keeps a failure
// message short when the texts run to megabytes.
size_t FirstDifference(const std::string& a, const std::string& b)
{
    // The comparison stops at the end of the shorter text. When one text is the beginning of the
    // other, the result is the shorter length; npos is given only if both ended together.
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return ia == a.end() && ib == b.end() ? std::string::npos : static_cast<size_t>(ia - a.begin());
}

TEST(FirmwareImage, LongTextComesInPiecesOfAtMost64KiB)
{
    // 0x01 reversed is 0x80 and 0x00 stays 0x0: entries of six and five characters.
    const size_t count = 1'000'003;
    std::vector<uint8_t> reversed(count);
    // 0xf4243 is 1000003, the number of entries.
    std::string expected = " file size id 0xf4243 \rL\r" + kArrayOpening;
    // The pattern of three runs against the rows of ten, so the two entry lengths shift from row
    // to row and piece boundaries fall at varying places within an entry.
    for (size_t k = 0; k < count; ++k) {
        reversed[k] = k % 3 == 0 ? 0x80 : 0x00;
        expected += k % 3 == 0 ? " 0x80," : " 0x0,";
        if (k % 10 == 9)
            expected += "\r\t";
    }
    expected += kArrayEnd;

    std::string text;
    size_t pieces = 0;
    WriteFirmwareText(count, "L", reversed, [&](std::span<const uint8_t> piece) {
        EXPECT_LE(piece.size(), 64u * 1024u);
        EXPECT_FALSE(piece.empty());
        text.append(piece.begin(), piece.end());
        ++pieces;
    });
    // The text is about 5.5 million characters, which needs at least 85 pieces of 64 KiB.
    EXPECT_GT(pieces, 80u);
    EXPECT_EQ(FirstDifference(text, expected), std::string::npos);
    EXPECT_EQ(FirstDifference(FirmwareText(count, "L", reversed), expected), std::string::npos);
}

TEST(FirmwareImage, LabelLongerThanAPieceIsWrittenWhole)
{
    const std::string label(100'000, 'Q');
    const std::string text = FirmwareText(0, label, {});
    EXPECT_EQ(
        FirstDifference(text, " file size id 0x0 \r" + label + "\r" + kArrayOpening + kArrayEnd), std::string::npos);
    // 100000 modulo 256 is 160 codes. 'Q' is 81 in ASCII and the 17th capital, so its code is 11 +
    // 16 = 27, which is 81 - 54.
    EXPECT_EQ(MakeLabelBlock(label), std::vector<uint8_t>(100'000 % 256, 'Q' - 54));
}

TEST(FirmwareImage, ReversingInPlaceReversesEveryByteOnce)
{
    std::vector<uint8_t> bytes(256 * 3);
    // The factor 37 is odd, so each run of 256 bytes holds every value once. A byte reversed twice
    // would come back unchanged and fail the check for most values.
    for (size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = static_cast<uint8_t>(k * 37);
    ReverseBitsInPlace(bytes);
    for (size_t k = 0; k < bytes.size(); ++k)
        ASSERT_EQ(bytes[k], ReverseBits(static_cast<uint8_t>(k * 37))) << "byte " << k;
}

TEST(FirmwareImage, AStopEndsTheReversalAndTheTextWhereTheyStand)
{
    // Three megabytes of 0x01: the check is asked before each megabyte.
    std::vector<uint8_t> bytes(size_t{3} << 20, 0x01);
    int asked = 0;
    // The first question lets one megabyte through and the second stops the rest, so the result is
    // false and the buffer stays part reversed: one megabyte of 0x80, two of 0x01.
    EXPECT_FALSE(ReverseBitsInPlace(bytes, [&asked](int) { return ++asked >= 2; }));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x80), 1 << 20);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x01), 2 << 20);
    // A second call starts from the beginning again and so turns the first megabyte back. The text
    // check below depends only on the amount of data.
    EXPECT_TRUE(ReverseBitsInPlace(bytes, [](int) { return false; }));

    std::vector<size_t> pieces;
    int textAsked = 0;
    WriteFirmwareText(
        bytes.size(), "L", bytes, [&](std::span<const uint8_t> piece) { pieces.push_back(piece.size()); },
        [&textAsked](int) { return ++textAsked >= 2; });
    // The second question again says stop, after exactly one piece has been handed out. What was
    // already given to the sink is not taken back.
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_LE(pieces[0], CArrayTextWriter::kPieceSize);
}

TEST(FirmwareImage, ImageComesAsReversedBytesFillAndBlock)
{
    const std::vector<uint8_t> reversed = Bytes({0x80, 0x00, 0xFF, 0x12});
    std::vector<std::vector<uint8_t>> pieces;
    WriteFirmwareImage(
        reversed, "a b:", [&](std::span<const uint8_t> piece) { pieces.emplace_back(piece.begin(), piece.end()); });
    // The parts come in the order of the file, each as one piece: 4 reversed bytes, 60 of fill to
    // reach 64, then one code for each of the 4 label bytes.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], reversed);
    EXPECT_EQ(pieces[1], std::vector<uint8_t>(60, 0xFF));
    EXPECT_EQ(pieces[2], Bytes({0x25, 0x00, 0x26, 0x4F}));
}

}  // namespace
