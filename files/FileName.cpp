// SPDX-License-Identifier: Apache-2.0
#include "files/FileName.h"

#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at `at`, or 0.
size_t ValidSequenceLength(const std::string& text, size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    char32_t c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if ((lead >> 4) == 0xE) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next >> 6) != 0x2)
            return 0;
        c = c << 6 | (next & 0x3F);
    }
    if ((length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (length == 4 && (c < 0x10000 || c > 0x10FFFF)))
        return 0;
    return length;
}

}  // namespace

std::string ShownName(const std::filesystem::path& path)
{
    const std::string& bytes = path.native();
    std::string shown;
    shown.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        if (const size_t length = ValidSequenceLength(bytes, at)) {
            shown.append(bytes, at, length);
            at += length;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(bytes[at]));
        shown += escaped;
        ++at;
    }
    return shown;
}

std::string FileMessage(const char* verb, const std::filesystem::path& path, const std::string& reason)
{
    return std::string(verb) + " \"" + ShownName(path) + "\": " + reason;
}
