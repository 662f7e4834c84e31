// SPDX-License-Identifier: Apache-2.0
#include "files/FileName.h"

#include "formats/Catalogue.h"
#include "formats/Utf8.h"

#include <cstdio>

std::string ShownName(const std::filesystem::path& path)
{
    const std::string& bytes = path.native();
    std::string shown;
    shown.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        const Utf8Sequence sequence = ReadUtf8(bytes, at);
        if (sequence.code) {
            shown.append(bytes, at, sequence.length);
        } else {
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

std::string QuotedName(const std::filesystem::path& path) { return "\"" + ShownName(path) + "\""; }

std::string FileMessage(const char* verb, const std::filesystem::path& path, const std::string& reason)
{
    return Format(Tr("%s \"%s\": %s"), Tr(verb), ShownName(path).c_str(), reason.c_str());
}
