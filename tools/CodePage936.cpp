/*
 * Turns UTF-32 text into CP936 bytes through iconv, one character at a time, so a character
 * without a mapping costs a single '?' and the rest still converts. ASCII bypasses iconv and comes
 * out even when no converter could be opened.
 */
#include "tools/CodePage936.h"

#include <iconv.h>

#include <bit>
#include <cstring>

namespace {

constexpr char kDefaultChar = '?';

class Converter {
public:
    // Naming the byte order lets iconv read the raw char32_t bytes without a byte order mark.
    Converter()
        : cd_(iconv_open("CP936", std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE"))
    {
    }
    ~Converter()
    {
        if (ok()) {
            iconv_close(cd_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Appends the bytes of one character, or returns false when it has none.
    bool Append(char32_t c, std::string& out)
    {
        char in[sizeof c];
        std::memcpy(in, &c, sizeof c);
        char bytes[8];
        char* inPtr = in;
        size_t inLeft = sizeof in;
        char* outPtr = bytes;
        size_t outLeft = sizeof bytes;
        if (iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
            // Resets the shared descriptor, so a failed character cannot affect the next one.
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            return false;
        }
        out.append(bytes, static_cast<size_t>(outPtr - bytes));
        return true;
    }

private:
    iconv_t cd_;
};

}  // namespace

std::string ToCodePage936(std::u32string_view text)
{
    std::string bytes;
    // CP936 needs at most two bytes per character.
    bytes.reserve(text.size() * 2);
    Converter converter;
    for (const char32_t c : text) {
        if (c < 0x80) {
            bytes.push_back(static_cast<char>(c));
        } else if (!converter.ok() || !converter.Append(c, bytes)) {
            // Not in the code page (or the C library has no CP936 table).
            bytes.push_back(kDefaultChar);
        }
    }
    return bytes;
}
