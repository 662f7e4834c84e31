// SPDX-License-Identifier: Apache-2.0
#include "formats/CodePage936.h"

#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr char kDefaultChar = '?';

class Converter {
public:
    Converter()
        : m_cd(iconv_open("CP936", std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE"))
    {
    }
    ~Converter()
    {
        if (ok())
            iconv_close(m_cd);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Appends the bytes of one character, or returns false when it has none. glibc drops some
    // characters (the tag characters U+E0000 to U+E007F) without an error: no bytes counts as none.
    bool Append(char32_t c, std::string& out)
    {
        char in[sizeof c];
        std::memcpy(in, &c, sizeof c);
        char bytes[8];
        char* inPtr = in;
        size_t inLeft = sizeof in;
        char* outPtr = bytes;
        size_t outLeft = sizeof bytes;
        if (iconv(m_cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
            iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
            return false;
        }
        if (outPtr == bytes)
            return false;
        out.append(bytes, static_cast<size_t>(outPtr - bytes));
        return true;
    }

private:
    iconv_t m_cd;
};

}  // namespace

std::string ToCodePage936(std::u32string_view text)
{
    std::string bytes;
    bytes.reserve(text.size() * 2);
    Converter converter;
    for (const char32_t c : text) {
        if (c < 0x80)
            bytes.push_back(static_cast<char>(c));
        else if (!converter.ok() || !converter.Append(c, bytes))
            bytes.push_back(kDefaultChar);  // not in the code page (or the C library has no CP936 table)
    }
    return bytes;
}

std::u32string DecodeUtf8(std::string_view text)
{
    std::u32string decoded;
    decoded.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1
            : (lead >> 5) == 0x6          ? 2
            : (lead >> 4) == 0xE          ? 3
            : (lead >> 3) == 0x1E         ? 4
                                          : 0;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
        size_t k = 1;
        for (; length > 1 && k < length && i + k < text.size(); ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 0x2)
                break;
            c = c << 6 | (next & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are as invalid as a broken sequence.
        static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (length == 0 || k != length || c < kSmallest[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            decoded.push_back(kReplacementCharacter);
            i += std::max<size_t>(k, 1);
            continue;
        }
        decoded.push_back(c);
        i += length;
    }
    return decoded;
}
