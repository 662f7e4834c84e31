// SPDX-License-Identifier: Apache-2.0
#include "formats/CArrayText.h"

#include <algorithm>
#include <cstring>

namespace {

// Builds C array text in one fixed buffer and passes it to a sink piece by piece. Put and
// PutEntries append at m_used and call Flush when room runs out; Flush asks for cancellation, and
// a stop is permanent. Byte entries come from tables built at compile time, so no number is
// formatted while writing.
constexpr char kHexDigits[] = "0123456789abcdef";

constexpr CArrayEntries MakeEntries(bool padded)
{
    CArrayEntries entries{};
    for (unsigned v = 0; v < 256; ++v) {
        CArrayEntry& e = entries[v];
        // The unused tail stays zero and is not counted in length. Byte 5 becomes " 0x5 ," when
        // padded and " 0x5," when not; 0xab gives " 0xab," in both.
        e.chars = {' ', '0', 'x', 0, 0, 0, 0, 0};
        size_t at = 3;
        if (v >= 0x10)
            e.chars[at++] = kHexDigits[v >> 4];
        e.chars[at++] = kHexDigits[v & 0xF];
        if (padded && v < 0x10)
            e.chars[at++] = ' ';
        e.chars[at++] = ',';
        e.length = static_cast<uint8_t>(at);
    }
    return entries;
}

constexpr std::string_view kRowBreak = "\r\t";
constexpr size_t kEntriesPerRow = 10;
// A row of entries and its break touch at most 62 bytes, 8-byte copies included.
constexpr size_t kRowRoom = 64;

}  // namespace

constinit const CArrayEntries kPaddedHexEntries = MakeEntries(true);
constinit const CArrayEntries kHexEntries = MakeEntries(false);

// The sink is kept by reference and must outlive the writer, while the cancel check is copied.
CArrayTextWriter::CArrayTextWriter(const ByteSink& sink, const CancelCheck& cancelled)
    : m_sink(sink)
    , m_cancelled(cancelled)
    , m_buffer(std::make_unique_for_overwrite<char[]>(kPieceSize))
{
}

void CArrayTextWriter::Put(std::string_view text)
{
    while (!text.empty() && !m_stopped) {
        if (m_used == kPieceSize)
            Flush();
        const size_t n = std::min(text.size(), kPieceSize - m_used);
        std::memcpy(m_buffer.get() + m_used, text.data(), n);
        m_used += n;
        text.remove_prefix(n);
    }
}

void CArrayTextWriter::PutEntries(std::span<const uint8_t> bytes, const CArrayEntries& entries)
{
    const size_t count = bytes.size();
    for (size_t start = 0; start < count && !m_stopped; start += kEntriesPerRow) {
        // Room for a whole row is secured here, so the copies below need no bounds checks.
        if (kPieceSize - m_used < kRowRoom)
            Flush();
        char* out = m_buffer.get() + m_used;
        const size_t end = std::min(count, start + kEntriesPerRow);
        for (size_t k = start; k < end; ++k) {
            const CArrayEntry& e = entries[bytes[k]];
            std::memcpy(out, e.chars.data(), sizeof e.chars);
            out += e.length;
        }
        // A short last row gets no break: 25 bytes give two breaks. Each call starts its own count
        // of ten.
        if (end - start == kEntriesPerRow) {
            std::memcpy(out, kRowBreak.data(), kRowBreak.size());
            out += kRowBreak.size();
        }
        m_used = static_cast<size_t>(out - m_buffer.get());
    }
}

void CArrayTextWriter::Flush()
{
    // After a stop the buffer is still emptied, so that writing on into it stays in bounds.
    m_stopped = m_stopped || (m_cancelled && m_cancelled(0));
    if (m_used > 0 && !m_stopped)
        m_sink(std::span(reinterpret_cast<const uint8_t*>(m_buffer.get()), m_used));
    m_used = 0;
}
