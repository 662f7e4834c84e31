#include "tools/FirmwareImage.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace tarvel {

namespace {

constexpr uint8_t ReverseBitsOf(uint8_t v) {
    v = static_cast<uint8_t>((v >> 4) | (v << 4));
    v = static_cast<uint8_t>(((v & 0xCC) >> 2) | ((v & 0x33) << 2));
    v = static_cast<uint8_t>(((v & 0xAA) >> 1) | ((v & 0x55) << 1));
    return v;
}

constexpr std::array<uint8_t, 256> kReversed = [] {
    std::array<uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        table[v] = ReverseBitsOf(static_cast<uint8_t>(v));
    }
    return table;
}();

// " 0x%x," is five characters below 0x10 and six from there on. Each entry
// is stored in eight bytes so that one 64-bit copy moves it; the bytes past
// its length are overwritten by what is written next.
struct Entry {
    std::array<char, 8> chars;
    uint8_t length;
};

constexpr std::array<Entry, 256> kEntries = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<Entry, 256> entries{};
    for (unsigned v = 0; v < 256; ++v) {
        Entry& e = entries[v];
        e.chars = {' ', '0', 'x', 0, 0, 0, 0, 0};
        if (v < 0x10) {
            e.chars[3] = kHex[v];
            e.chars[4] = ',';
            e.length = 5;
        } else {
            e.chars[3] = kHex[v >> 4];
            e.chars[4] = kHex[v & 0xF];
            e.chars[5] = ',';
            e.length = 6;
        }
    }
    return entries;
}();

constexpr std::string_view kArrayOpening = "Const U8 FPGA []= { \r";
constexpr std::string_view kArrayEnd = "\r }; \r";
constexpr std::string_view kRowBreak = "\r\t";

}  // namespace

uint8_t ReverseBits(uint8_t value) { return ReverseBitsOf(value); }

void EncodeLabelChar(const char* labelByte, uint8_t* blockByte) {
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

std::vector<uint8_t> ReverseAllBits(std::span<const uint8_t> input) {
    std::vector<uint8_t> reversed(input.size());
    std::transform(input.begin(), input.end(), reversed.begin(),
                   [](uint8_t v) { return kReversed[v]; });
    return reversed;
}

uint64_t FirmwareFillLength(uint64_t inputLength) { return 64 - inputLength % 64; }

std::vector<uint8_t> MakeLabelBlock(std::string_view labelBytes) {
    // The device holds the label length in one byte.
    const size_t length = labelBytes.size() % 256;
    std::vector<uint8_t> block(length, 0xFF);
    for (size_t k = 0; k < length; ++k) {
        EncodeLabelChar(&labelBytes[k], &block[k]);
    }
    return block;
}

std::string MakeFirmwareText(uint64_t sizeId, std::string_view labelBytes,
                             std::span<const uint8_t> reversed) {
    char firstLine[48];
    const int firstLength =
        std::snprintf(firstLine, sizeof firstLine, " file size id 0x%" PRIx64 " \r", sizeId);
    // The label was written as a C string, so a NUL byte ended it.
    const std::string_view shownLabel = labelBytes.substr(0, labelBytes.find('\0'));

    const size_t count = reversed.size();
    const size_t wideEntries = static_cast<size_t>(
        std::count_if(reversed.begin(), reversed.end(), [](uint8_t v) { return v >= 0x10; }));
    const size_t total = static_cast<size_t>(firstLength) + shownLabel.size() + 1 +
                         kArrayOpening.size() + 5 * count + wideEntries +
                         (count / 10) * kRowBreak.size() + kArrayEnd.size();

    std::string text(total, '\0');
    char* out = text.data();
    auto put = [&out](std::string_view s) {
        std::memcpy(out, s.data(), s.size());
        out += s.size();
    };
    put(std::string_view(firstLine, static_cast<size_t>(firstLength)));
    put(shownLabel);
    put("\r");
    put(kArrayOpening);
    // The closing string (six bytes) follows the last entry, so the 8-byte
    // copies (at most three bytes past an entry) stay inside the text.
    const uint8_t* bytes = reversed.data();
    size_t untilBreak = 10;
    for (size_t k = 0; k < count; ++k) {
        const Entry& e = kEntries[bytes[k]];
        std::memcpy(out, e.chars.data(), 8);
        out += e.length;
        if (--untilBreak == 0) {
            std::memcpy(out, kRowBreak.data(), 2);
            out += 2;
            untilBreak = 10;
        }
    }
    put(kArrayEnd);
    return text;
}

std::vector<uint8_t> MakeFirmwareImage(std::span<const uint8_t> reversed,
                                       std::string_view labelBytes) {
    const std::vector<uint8_t> block = MakeLabelBlock(labelBytes);
    const size_t fill = static_cast<size_t>(FirmwareFillLength(reversed.size()));
    std::vector<uint8_t> image;
    image.reserve(reversed.size() + fill + block.size());
    image.insert(image.end(), reversed.begin(), reversed.end());
    image.insert(image.end(), fill, 0xFF);
    image.insert(image.end(), block.begin(), block.end());
    return image;
}

FirmwareOutputs PrepareFirmware(std::span<const uint8_t> input, std::string_view labelBytes,
                                uint64_t sizeId) {
    const std::vector<uint8_t> reversed = ReverseAllBits(input);
    FirmwareOutputs outputs;
    outputs.text = MakeFirmwareText(sizeId, labelBytes, reversed);
    outputs.image = MakeFirmwareImage(reversed, labelBytes);
    return outputs;
}

}  // namespace tarvel
