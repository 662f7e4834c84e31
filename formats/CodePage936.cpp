// SPDX-License-Identifier: Apache-2.0
#include "formats/CodePage936.h"

#include "formats/Utf8.h"

#include <iconv.h>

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

std::string ToCodePage936(std::u32string_view text, bool* complete)
{
    std::string bytes;
    bytes.reserve(text.size() * 2);
    Converter converter;
    bool all = true;
    for (const char32_t c : text) {
        if (c < 0x80) {
            bytes.push_back(static_cast<char>(c));
        } else if (!converter.ok() || !converter.Append(c, bytes)) {
            bytes.push_back(kDefaultChar);  // not in the code page (or the C library has no CP936 table)
            all = false;
        }
    }
    if (complete)
        *complete = all;
    return bytes;
}

std::u32string DecodeUtf8(std::string_view text)
{
    std::u32string decoded;
    decoded.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const Utf8Sequence sequence = ReadUtf8(text, at);
        decoded.push_back(sequence.code.value_or(kReplacementCharacter));
        at += sequence.length;
    }
    return decoded;
}
