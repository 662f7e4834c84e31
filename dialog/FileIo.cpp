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
        const qint64 got = file.read(reinterpret_cast<char*>(result.bytes.data()) + done, size - done);
        if (got <= 0) {
            result.error = QStringLiteral("Cannot read \"%1\": %2")
                               .arg(path, got < 0 ? file.errorString() : QStringLiteral("the file got shorter"));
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

// A device or pipe cannot be replaced by renaming a file over it; it is written in place.
SaveResult WriteInPlace(const QString& path, std::span<const uint8_t> bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return NotCreated(QStringLiteral("Cannot open \"%1\": %2").arg(path, file.errorString()));
    if (file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()))
        != static_cast<qint64>(bytes.size()))
        return WriteFailed(QStringLiteral("Cannot write \"%1\": %2").arg(path, file.errorString()));
    return {};
}

}  // namespace

SaveResult TrySaveWholeFile(const QString& path, std::span<const uint8_t> bytes)
{
    if (const QFileInfo target(path); target.exists() && !target.isFile() && !target.isDir())
        return WriteInPlace(path, bytes);
    QSaveFile file(path);
    // Buffered, a write that comes up short when flushed (a full disk, a file size limit) is
    // not noticed and commit() keeps the truncated file; unbuffered, write() reports it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return NotCreated(QStringLiteral("Cannot create \"%1\": %2").arg(path, file.errorString()));
    if (file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()))
        != static_cast<qint64>(bytes.size())) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return WriteFailed(QStringLiteral("Cannot write \"%1\": %2").arg(path, reason));
    }
    if (!file.commit())
        return WriteFailed(QStringLiteral("Cannot write \"%1\": %2").arg(path, file.errorString()));
    return {};
}

SaveResult TrySaveWholeFile(const QString& path, std::string_view text)
{
    return TrySaveWholeFile(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

QString SaveWholeFile(const QString& path, std::span<const uint8_t> bytes)
{
    return TrySaveWholeFile(path, bytes).error;
}
