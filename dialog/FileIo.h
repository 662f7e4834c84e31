#pragma once
// Whole-file reads and all-or-nothing writes for the commands; errors come back as a sentence
// that names the file and the reason, ready for a message box.

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct FileResult {
    std::vector<uint8_t> bytes;
    QString error;  // empty on success
};

// Reads at most `maxBytes` bytes' worth of file: a longer file is refused unread.
FileResult ReadWholeFile(const QString& path, uint64_t maxBytes = UINT64_MAX);

struct SaveResult {
    QString error;  // empty on success
    bool notCreated = false;  // the file could not even be created or opened: nothing was written
};

// Writes through a temporary file in the same folder, synced and renamed over `path` at the end,
// so a failure (full disk, no permission) leaves any earlier file as it was.
SaveResult SaveWholeFile(const QString& path, std::span<const uint8_t> bytes);
SaveResult SaveWholeFile(const QString& path, std::string_view text);

// The same for an output made piece by piece, so that a text of hundreds of megabytes is never
// held whole: `produce` hands each piece, in order, to the writer it is given. After a failed
// write the remaining pieces are dropped.
using PieceWriter = std::function<void(std::span<const uint8_t>)>;
SaveResult SaveWholeFile(const QString& path, const std::function<void(const PieceWriter&)>& produce);

// The writer for pieces of text.
inline std::function<void(std::string_view)> TextPieces(const PieceWriter& write)
{
    return [&write](
               std::string_view text) { write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())); };
}
