// SPDX-License-Identifier: Apache-2.0
#include "files/FileName.h"

#include "formats/Catalogue.h"
#include "formats/Utf8.h"

#include <algorithm>
#include <system_error>

// Turns paths into text for messages: ShownBytes works on the native bytes, the quoted and full
// forms build on ShownName, and the folder scan uses ShownBytes as its UTF-8 test.
std::string ShownName(const std::filesystem::path& path) { return ShownBytes(path.native()); }

std::string QuotedName(const std::filesystem::path& path) { return "\"" + ShownName(path) + "\""; }

std::string FileMessage(const char* verb, const std::filesystem::path& path, const std::string& reason)
{
    return Format(Tr("%s \"%s\": %s"), Tr(verb), ShownName(path).c_str(), reason.c_str());
}

std::vector<std::string> NamesNotUtf8(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    // Errors end the scan without a throw: a folder that fails to open gives no names, a failure
    // midway those found so far.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().native();
        // Shown unchanged exactly when it is valid UTF-8.
        if (ShownBytes(name) != name)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}
