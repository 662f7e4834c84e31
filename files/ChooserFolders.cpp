// SPDX-License-Identifier: Apache-2.0
#include "files/ChooserFolders.h"

#include "files/History.h"
#include "files/InputFile.h"
#include "files/SafeSave.h"
#include "formats/Catalogue.h"
#include "formats/Json.h"

#include <span>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// Loads and rewrites one small JSON file that maps a kind of file to a folder. Both public
// functions take its place from HistoryFolder() and read it through KeptFolders, which turns a
// failed read or parse into an empty object. A lookup then tests the folder on disk, while a store
// merges its entry and saves the whole file again.
constexpr char kFoldersName[] = "folders.json";
// Four paths take far less; anything longer is not Tarvel's.
constexpr uint64_t kLargestFoldersFile = 64 * 1024;

const char* KindKey(FileKind kind)
{
    switch (kind) {
    case FileKind::Updates:
        return "updates";
    case FileKind::Frames:
        return "frames";
    case FileKind::Pictures:
        return "pictures";
    case FileKind::Firmware:
        break;
    }
    // Firmware breaks out of the switch to get here, so a value outside the enum gets this key
    // too.
    return "firmware";
}

// What `file` keeps; nothing when it is missing, damaged or not a regular file (a FIFO would hold
// the window up).
JsonObject KeptFolders(const fs::path& file)
{
    std::error_code ignored;
    if (!fs::is_regular_file(file, ignored))
        return {};
    const InputFile input = ReadInputFile(file, kLargestFoldersFile);
    if (!input.ok())
        return {};
    // The view borrows input.bytes, so it must not outlive input.
    const std::string_view text(reinterpret_cast<const char*>(input.bytes.data()), input.bytes.size());
    return ParseFlatJsonObject(text).value_or(JsonObject{});
}

std::string NotKept(const std::string& reason)
{
    return Format(Tr("the folder is not kept for the next chooser: %s"), reason.c_str());
}

}  // namespace

std::optional<fs::path> LastFolder(FileKind kind)
{
    const std::optional<fs::path> state = HistoryFolder();
    if (!state)
        return std::nullopt;
    const JsonObject kept = KeptFolders(*state / kFoldersName);
    const auto found = kept.find(KindKey(kind));
    if (found == kept.end() || found->second.kind != JsonValue::Kind::String)
        return std::nullopt;
    const fs::path folder = found->second.text;
    std::error_code ignored;
    // With an error_code a failed check counts as no folder and does not throw.
    if (!folder.is_absolute() || !fs::is_directory(folder, ignored))
        return std::nullopt;
    return folder;
}

std::string KeepLastFolder(FileKind kind, const fs::path& folder)
{
    const std::optional<fs::path> state = HistoryFolder();
    if (!state)
        return NotKept(Tr(kNoHistoryFolder));
    if (std::string error; !MakeStateFolders(*state, error))
        return NotKept(error);
    const fs::path file = *state / kFoldersName;
    // Loaded again so that the other kinds' entries survive the rewrite; a damaged file gives an
    // empty object and is replaced by this entry alone.
    JsonObject kept = KeptFolders(file);
    kept.insert_or_assign(KindKey(kind), JsonValue{JsonValue::Kind::String, folder.string()});
    std::string text = "{";
    // The text is just "{" before the first entry, size 1, so a comma goes only in front of later
    // ones. Values that are not strings are dropped.
    for (const auto& [key, value] : kept)
        if (value.kind == JsonValue::Kind::String)
            text += (text.size() > 1 ? ", " : "") + JsonString(key) + ": " + JsonString(value.text);
    text += "}\n";
    const SaveResult saved = SaveWholeFile(file, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return saved.ok() ? std::string() : NotKept(saved.error);
}
