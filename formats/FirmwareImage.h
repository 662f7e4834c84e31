// SPDX-License-Identifier: Apache-2.0
#pragma once

// Firmware image preparation: an FPGA configuration file (.rbf) becomes a
// bit-reversed image with 0xFF fill and a label block, plus a C array text
// of the reversed bytes. Plain C++: bytes in, bytes out.

#include "formats/ByteSink.h"
#include "formats/CancelCheck.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Bit k becomes bit 7 - k.
uint8_t ReverseBits(uint8_t value);

// Writes the code of the label byte into the block byte, or leaves the block
// byte unchanged when the byte has no code (every byte from 0x80 up).
void EncodeLabelChar(const char* labelByte, uint8_t* blockByte);

// Every byte bit-reversed once, in order; false when `cancelled` stopped it part of the way.
bool ReverseBitsInPlace(std::span<uint8_t> bytes, const CancelCheck& cancelled = {});

// P: the 0xFF bytes after L input bytes, 1 to 64, a whole 64 when L is
// already a multiple of 64 (0 included).
uint64_t FirmwareFillLength(uint64_t inputLength);

// N = label length mod 256 bytes, 0xFF where the label byte has no code.
// `labelBytes` are the label's code page 936 bytes.
std::vector<uint8_t> MakeLabelBlock(std::string_view labelBytes);

// The firmware C array text, lines ended by a lone "\r". `sizeId` is the number the first line
// shows: the commands pass the input's length, the size of the array below it (a fixed 0x10000
// would be wrong for every input but 64 KiB). A stop ends the text where it stands.
void WriteFirmwareText(uint64_t sizeId, std::string_view labelBytes, std::span<const uint8_t> reversed,
    const ByteSink& sink, const CancelCheck& cancelled = {});

// Reversed bytes, then the 0xFF fill, then the label block: three pieces.
void WriteFirmwareImage(std::span<const uint8_t> reversed, std::string_view labelBytes, const ByteSink& sink);
