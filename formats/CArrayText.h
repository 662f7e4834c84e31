// SPDX-License-Identifier: Apache-2.0
#pragma once
// The C array texts of pictures and firmware images: an entry per byte, ten to a row. Texts of
// hundreds of megabytes are handed on in pieces from one reused buffer, never held whole.

#include "formats/ByteSink.h"
#include "formats/CancelCheck.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

// One entry as printf writes it, stored in eight bytes so that one 64-bit copy moves it; the
// bytes copied past its length are overwritten by whatever comes next.
struct CArrayEntry {
    std::array<char, 8> chars;
    uint8_t length;
};
using CArrayEntries = std::array<CArrayEntry, 256>;

extern const CArrayEntries kPaddedHexEntries;  // " 0x%-2x,": six characters each
extern const CArrayEntries kHexEntries;  // " 0x%x,": five characters below 0x10, six from there on

class CArrayTextWriter {
public:
    static constexpr size_t kPieceSize = 64 * 1024;

    // `cancelled` is asked before each piece is handed on; once it says stop, nothing more is.
    explicit CArrayTextWriter(const ByteSink& sink, const CancelCheck& cancelled = {});

    void Put(std::string_view text);
    // Ten entries a row, "\r\t" after each full row.
    void PutEntries(std::span<const uint8_t> bytes, const CArrayEntries& entries);
    // Hands on what is buffered; call once at the end.
    void Flush();

private:
    const ByteSink& m_sink;
    CancelCheck m_cancelled;
    bool m_stopped = false;
    std::unique_ptr<char[]> m_buffer;
    size_t m_used = 0;
};
