// SPDX-License-Identifier: Apache-2.0
#include "files/FileName.h"

#include "formats/Catalogue.h"
#include "formats/Utf8.h"

std::string ShownName(const std::filesystem::path& path) { return ShownBytes(path.native()); }

std::string QuotedName(const std::filesystem::path& path) { return "\"" + ShownName(path) + "\""; }

std::string FileMessage(const char* verb, const std::filesystem::path& path, const std::string& reason)
{
    return Format(Tr("%s \"%s\": %s"), Tr(verb), ShownName(path).c_str(), reason.c_str());
}
