// SPDX-License-Identifier: Apache-2.0
#include "sim/Text.h"

#include <cstdarg>
#include <cstdio>

namespace sim {

// Builds strings from raw bytes or from printf-style arguments, with no state shared between
// calls.
std::string Hex(std::span<const uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // High nibble first: 0xA5 gives 'a', then '5'.
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string Format(const char* format, ...)
{
    // Most lines fit; a longer one is formatted again at its full length.
    char line[160];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length < 0)
        return {};
    // The length leaves out the terminator, so 159 characters fit and 160 do not.
    if (size_t(length) < sizeof line)
        return std::string(line, size_t(length));
    // The extra byte holds vsnprintf's terminator until pop_back drops it.
    std::string text(size_t(length) + 1, '\0');
    // The first pass consumed the argument list, so it must be restarted.
    va_start(arguments, format);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    text.pop_back();
    return text;
}

}  // namespace sim
