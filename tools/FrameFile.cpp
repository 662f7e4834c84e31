/*
 * Reads a file whole and turns one shorter than 307200 bytes into an error that starts with its
 * quoted path.
 */
#include "tools/FrameFile.h"

#include "tools/FrameFormat.h"

FileResult ReadFrameFile(const QString& path)
{
    FileResult file = ReadWholeFile(path);
    if (file.error.isEmpty()) {
        if (const std::optional<std::string> tooShort = CheckFrameLength(file.bytes.size())) {
            file.error = QStringLiteral("\"%1\": %2").arg(path, QString::fromStdString(*tooShort));
            file.bytes.clear();
        }
    }
    return file;
}
