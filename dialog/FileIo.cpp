/*
 * Reads a file whole into memory and writes one so that a regular file is replaced only when all
 * its new bytes are down. The saves of a byte span and of a text both end in the overload that
 * takes a producer, which picks the route: a device or pipe is written in place, anything else
 * through QSaveFile. Both routes share one piece writer, which keeps the first error. Failures
 * come back as text in the result, and an empty error means success.
 */
#include "dialog/FileIo.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <new>
#include <utility>

FileResult ReadWholeFile(const QString& path, uint64_t maxBytes)
{
    FileResult result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = QStringLiteral("Cannot open \"%1\": %2").arg(path, file.errorString());
        return result;
    }
    const qint64 size = file.size();
    // The limit is checked before the buffer is allocated, so a refused file costs no memory.
    if (static_cast<uint64_t>(size) > maxBytes) {
        result.error = QStringLiteral("\"%1\" holds %2 bytes; no more than %3 bytes can be used.")
                           .arg(path)
                           .arg(size)
                           .arg(maxBytes);
        return result;
    }
    try {
        result.bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        result.error = QStringLiteral("Cannot read \"%1\": not enough memory for %2 bytes").arg(path).arg(size);
        return result;
    }
    qint64 done = 0;
    while (done < size) {
        // One read may give fewer bytes than asked: for 100 bytes, 60 and then 40 take two turns.
        // A 0 before `size` is reached means the file shrank after it was measured. Bytes appended
        // since then are not read.
        const qint64 got = file.read(reinterpret_cast<char*>(result.bytes.data()) + done, size - done);
        if (got <= 0) {
            result.error = QStringLiteral("Cannot read \"%1\": %2")
                               .arg(path, got < 0 ? file.errorString() : QStringLiteral("the file got shorter"));
            // Drops the part already read, so an error never comes with half a file.
            result.bytes.clear();
            return result;
        }
        done += got;
    }
    return result;
}

namespace {

SaveResult NotCreated(QString error) { return {std::move(error), true}; }
SaveResult WriteFailed(QString error) { return {std::move(error), false}; }

// Writes every piece `produce` gives to an open file; the first failure stops the writing.
QString WritePieces(QFileDevice& file, const std::function<void(const PieceWriter&)>& produce)
{
    QString error;
    // The producer is not told of a failure and may go on calling; later pieces are ignored, so
    // the error kept is the one that came first.
    produce([&](std::span<const uint8_t> piece) {
        if (!error.isEmpty() || piece.empty())
            return;
        // A short count is a failure too, not only -1: the rest of the piece is not tried again.
        if (file.write(reinterpret_cast<const char*>(piece.data()), static_cast<qint64>(piece.size()))
            != static_cast<qint64>(piece.size()))
            error = QStringLiteral("Cannot write \"%1\": %2").arg(file.fileName(), file.errorString());
    });
    return error;
}

// A device or pipe cannot be replaced by renaming a file over it; it is written in place.
SaveResult WriteInPlace(const QString& path, const std::function<void(const PieceWriter&)>& produce)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return NotCreated(QStringLiteral("Cannot open \"%1\": %2").arg(path, file.errorString()));
    // This is the success path as well: when every piece was written the error is empty and
    // notCreated is false, the same as a default SaveResult. After a failure, what was already
    // written stays in the target.
    return WriteFailed(WritePieces(file, produce));
}

}  // namespace

SaveResult SaveWholeFile(const QString& path, const std::function<void(const PieceWriter&)>& produce)
{
    // A path that does not exist yet goes on to QSaveFile, as does a directory, which fails to
    // open there.
    if (const QFileInfo target(path); target.exists() && !target.isFile() && !target.isDir())
        return WriteInPlace(path, produce);
    QSaveFile file(path);
    // Buffered, a write that comes up short when flushed (a full disk, a file size limit) is
    // not noticed and commit() keeps the truncated file; unbuffered, write() reports it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return NotCreated(QStringLiteral("Cannot create \"%1\": %2").arg(path, file.errorString()));
    if (const QString error = WritePieces(file, produce); !error.isEmpty()) {
        file.cancelWriting();
        return WriteFailed(error);
    }
    // Until commit() renames the temporary file, `path` still has its old content; a failed rename
    // is reported as a write failure, not as notCreated.
    if (!file.commit())
        return WriteFailed(QStringLiteral("Cannot write \"%1\": %2").arg(path, file.errorString()));
    return {};
}

SaveResult SaveWholeFile(const QString& path, std::span<const uint8_t> bytes)
{
    return SaveWholeFile(path, [bytes](const PieceWriter& write) { write(bytes); });
}

SaveResult SaveWholeFile(const QString& path, std::string_view text)
{
    return SaveWholeFile(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
