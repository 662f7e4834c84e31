// SPDX-License-Identifier: Apache-2.0
#include "formats/Utf8.h"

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
    for (; taken < length && at + taken < text.size(); ++taken) {
        const auto next = static_cast<unsigned char>(text[at + taken]);
        if ((next >> 6) != 0x2)
            break;
        code = code << 6 | (next & 0x3Fu);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (length == 0 || taken != length || code < kSmallest[length] || (code >= 0xD800 && code <= 0xDFFF)
        || code > 0x10FFFF)
        return {std::nullopt, taken};
    return {code, length};
}
