// SPDX-License-Identifier: Apache-2.0
#include "formats/FirmwareImage.h"

#include "formats/CArrayText.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Prepares a firmware image for output, either as C array text or as binary. ReverseBitsInPlace
// must have run over the data first, since both writers take bytes already reversed and do not
// reverse them again. The binary form adds 0xFF fill and a label encoded character by character;
// the text form shows the label's own bytes instead.
constexpr uint8_t ReverseBitsOf(uint8_t v)
{
    // Swaps nibbles, then pairs, then single bits: 0x12 becomes 0x21, 0x84 and finally 0x48.
    v = static_cast<uint8_t>((v >> 4) | (v << 4));
    v = static_cast<uint8_t>(((v & 0xCC) >> 2) | ((v & 0x33) << 2));
    v = static_cast<uint8_t>(((v & 0xAA) >> 1) | ((v & 0x55) << 1));
    return v;
}

constexpr std::array<uint8_t, 256> kReversed = [] {
    std::array<uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v)
        table[v] = ReverseBitsOf(static_cast<uint8_t>(v));
    return table;
}();

constexpr std::string_view kArrayOpening = "Const U8 FPGA []= { \r";
constexpr std::string_view kArrayEnd = "\r }; \r";

std::string FirstLine(uint64_t sizeId)
{
    char line[48];
    const int length = std::snprintf(line, sizeof line, " file size id 0x%" PRIx64 " \r", sizeId);
    return std::string(line, static_cast<size_t>(length));
}

// The label was written as a C string, so a NUL byte ended it.
std::string_view ShownLabel(std::string_view labelBytes) { return labelBytes.substr(0, labelBytes.find('\0')); }

}  // namespace

uint8_t ReverseBits(uint8_t value) { return ReverseBitsOf(value); }

// A byte without a code leaves *blockByte untouched, so the caller must set a default first;
// MakeLabelBlock uses 0xFF. Digits map to 1-10, capitals to 11-36 and small letters to 37-62.
void EncodeLabelChar(const char* labelByte, uint8_t* blockByte)
{
    // Read as a signed byte: everything from 0x80 up is negative and so has no code.
    const int c = static_cast<signed char>(*labelByte);
    if (c == 0x00 || c == 0x20) {
        *blockByte = 0;
    } else if (c >= 0x30 && c <= 0x39) {
        *blockByte = static_cast<uint8_t>(c - 47);
    } else if (c >= 0x41 && c <= 0x5A) {
        *blockByte = static_cast<uint8_t>(c - 54);
    } else if (c >= 0x61 && c <= 0x7A) {
        *blockByte = static_cast<uint8_t>(c - 60);
    } else if (c == 0x3A) {
        *blockByte = 0x4F;
    } else if (c == 0x2E) {
        *blockByte = 0x54;
    }
}

// A false return leaves earlier pieces reversed. Reversal is its own inverse, so running again
// over the same buffer would turn those back.
bool ReverseBitsInPlace(std::span<uint8_t> bytes, const CancelCheck& cancelled)
{
    // A stop is asked for between pieces of this size.
    constexpr size_t kPiece = size_t{1} << 20;
    for (size_t start = 0; start < bytes.size(); start += kPiece) {
        if (cancelled && cancelled(0))
            return false;
        for (uint8_t& v : bytes.subspan(start, std::min(kPiece, bytes.size() - start)))
            v = kReversed[v];
    }
    return true;
}

// The result runs from 1 to 64 and is never 0: 100 bytes get 28, and 128 bytes get a full 64.
uint64_t FirmwareFillLength(uint64_t inputLength) { return 64 - inputLength % 64; }

// Only the first length bytes are encoded, so a 300-byte label yields a block of 44 and a 256-byte
// one an empty block.
std::vector<uint8_t> MakeLabelBlock(std::string_view labelBytes)
{
    // The device holds the label length in one byte.
    const size_t length = labelBytes.size() % 256;
    std::vector<uint8_t> block(length, 0xFF);
    for (size_t k = 0; k < length; ++k)
        EncodeLabelChar(&labelBytes[k], &block[k]);
    return block;
}

void WriteFirmwareText(uint64_t sizeId, std::string_view labelBytes, std::span<const uint8_t> reversed,
    const ByteSink& sink, const CancelCheck& cancelled)
{
    CArrayTextWriter writer(sink, cancelled);
    writer.Put(FirstLine(sizeId));
    writer.Put(ShownLabel(labelBytes));
    writer.Put("\r");
    writer.Put(kArrayOpening);
    writer.PutEntries(reversed, kHexEntries);
    writer.Put(kArrayEnd);
    writer.Flush();
}

void WriteFirmwareImage(std::span<const uint8_t> reversed, std::string_view labelBytes, const ByteSink& sink)
{
    // 64 bytes cover the longest fill FirmwareFillLength can return, so first() stays within the
    // array.
    static constexpr std::array<uint8_t, 64> kFill = [] {
        std::array<uint8_t, 64> fill{};
        fill.fill(0xFF);
        return fill;
    }();
    const std::vector<uint8_t> block = MakeLabelBlock(labelBytes);
    // The order of the calls is the layout of the output: data, fill up to a multiple of 64, then
    // the label block.
    sink(reversed);
    sink(std::span<const uint8_t>(kFill).first(static_cast<size_t>(FirmwareFillLength(reversed.size()))));
    sink(block);
}
