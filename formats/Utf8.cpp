// SPDX-License-Identifier: Apache-2.0
#include "formats/Utf8.h"

#include <cstdio>

// Decodes UTF-8 and makes byte strings readable in messages. ReadUtf8 takes the length from the
// lead byte, gathers continuation bytes and only then judges the code. ShownBytes steps through
// the text by the returned length, which is at least 1 even for invalid input, so its loop always
// advances.
Utf8Sequence ReadUtf8(std::string_view text, size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    const size_t length = lead < 0x80 ? 1
        : (lead >> 5) == 0x6          ? 2
        : (lead >> 4) == 0xE          ? 3
        : (lead >> 3) == 0x1E         ? 4
                                      : 0;
    char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
    size_t taken = 1;
    // Stops before a byte that isn't a continuation, leaving it to start the next sequence: E2 82
    // 41 takes two bytes, and 41 is read as 'A'.
    for (; taken < length && at + taken < text.size(); ++taken) {
        const auto next = static_cast<unsigned char>(text[at + taken]);
        if ((next >> 6) != 0x2)
            break;
        code = code << 6 | (next & 0x3Fu);
    }
    // Indexed by length, to catch overlong forms: C0 80 decodes to 0, below the 0x80 that two
    // bytes must reach.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (length == 0 || taken != length || code < kSmallest[length] || (code >= 0xD800 && code <= 0xDFFF)
        || code > 0x10FFFF)
        return {std::nullopt, taken};
    return {code, length};
}

std::string ShownBytes(std::string_view bytes, bool controls)
{
    std::string shown;
    shown.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        const Utf8Sequence sequence = ReadUtf8(bytes, at);
        if (sequence.code && !(controls && (*sequence.code < 0x20 || *sequence.code == 0x7F))) {
            shown.append(bytes, at, sequence.length);
        } else {
            // Escapes each byte of the sequence separately, so E2 82 shows as \xE2\x82.
            for (size_t k = at; k < at + sequence.length; ++k) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(bytes[k]));
                shown += escaped;
            }
        }
        at += sequence.length;
    }
    return shown;
}
