// SPDX-License-Identifier: Apache-2.0
#include "files/SafeSave.h"

#include "files/Descriptor.h"
#include "files/FileName.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

SaveResult NotCreated(const char* verb, const fs::path& path, int error)
{
    return {FileMessage(verb, path, std::strerror(error)), true};
}

SaveResult WriteFailed(const fs::path& path, int error)
{
    return {FileMessage("Cannot write", path, std::strerror(error)), false};
}

// Writes every piece to `fd`; the first failure stops the writing and its errno is returned.
int WritePieces(int fd, const OutputProducer& produce)
{
    int error = 0;
    produce([&](std::span<const uint8_t> piece) {
        while (error == 0 && !piece.empty()) {
            const ssize_t written = ::write(fd, piece.data(), piece.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                error = written < 0 ? errno : ENOSPC;
                return;
            }
            piece = piece.subspan(static_cast<size_t>(written));
        }
    });
    return error;
}

// The kernel follows a link in a sticky, world-writable folder (/tmp) only when the link belongs
// to the follower or to the folder's owner, so that a link planted there cannot redirect another
// user's save. The save resolves links itself, so it applies that rule itself: many machines
// have it switched off.
bool MayFollow(const fs::path& link, const struct stat& linkInfo)
{
    const fs::path folder = link.parent_path().empty() ? fs::path(".") : link.parent_path();
    struct stat folderInfo { };
    if (::stat(folder.c_str(), &folderInfo) != 0)
        return true;
    const bool shared = (folderInfo.st_mode & S_ISVTX) && (folderInfo.st_mode & S_IWOTH);
    return !shared || linkInfo.st_uid == ::geteuid() || linkInfo.st_uid == folderInfo.st_uid;
}

// The file a chain of symbolic links ends at, or `path` itself when it is none; an error
// sentence when the chain cannot or must not be followed.
fs::path FollowLinks(const fs::path& shown, std::string& error)
{
    fs::path path = shown;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info { };
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return path;
        if (!MayFollow(path, info)) {
            error = FileMessage("Cannot create", shown,
                "it is a symbolic link in the shared folder \"" + ShownName(path.parent_path())
                    + "\" that belongs to another user; it is not followed. Remove it or choose another name.");
            return path;
        }
        std::error_code failed;
        const fs::path target = fs::read_symlink(path, failed);
        if (failed) {
            error = FileMessage("Cannot create", shown, failed.message());
            return path;
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    error = FileMessage("Cannot create", shown, std::strerror(ELOOP));
    return path;
}

// A device or pipe cannot be replaced by renaming a file over it; it is written in place.
// A FIFO that nobody reads is refused at once rather than blocking the window.
SaveResult WriteInPlace(const fs::path& shown, const fs::path& target, const OutputProducer& produce)
{
    Descriptor file(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid() && errno == ENXIO)
        return {FileMessage("Cannot open", shown, "nothing reads from this FIFO"), true};
    if (!file.valid())
        return NotCreated("Cannot open", shown, errno);
    // The writes themselves wait for a slow reader as any write to a pipe does.
    if (const int flags = ::fcntl(file.get(), F_GETFL);
        flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) < 0)
        return WriteFailed(shown, errno);
    if (const int error = WritePieces(file.get(), produce))
        return WriteFailed(shown, error);
    if (const int error = file.Close())
        return WriteFailed(shown, error);
    return {};
}

// A new file beside `target`, named so that no other file is touched: `.NAME.XXXXXX`.
Descriptor CreateTemporary(const fs::path& target, fs::path& temporary)
{
    std::random_device random;
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix(6, ' ');
        for (char& c : suffix)
            c = kLetters[random() % (sizeof kLetters - 1)];
        temporary = target.parent_path() / ("." + target.filename().native() + "." + suffix);
        Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (file.valid() || errno != EEXIST)
            return file;
    }
    errno = EEXIST;
    return Descriptor();
}

void SyncFolder(const fs::path& folder)
{
    // Best effort: the rename is what makes the new file visible; syncing the folder makes it last.
    const Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        ::fsync(dir.get());
}

}  // namespace

SaveResult SaveWholeFile(const fs::path& path, const OutputProducer& produce)
{
    std::string linkError;
    const fs::path target = FollowLinks(path, linkError);
    if (!linkError.empty())
        return {linkError, true};

    struct stat existing { };
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        return NotCreated("Cannot create", path, EISDIR);
    if (exists && !S_ISREG(existing.st_mode))
        return WriteInPlace(path, target, produce);

    fs::path temporary;
    Descriptor file = CreateTemporary(target, temporary);
    if (!file.valid() && exists && (errno == EACCES || errno == EPERM) && ::access(target.c_str(), W_OK) == 0)
        return {FileMessage("Cannot replace", path,
                    "the file itself is writable, but its folder does not allow the new file that replaces it "
                    "safely; allow writing in \""
                        + ShownName(target.parent_path()) + "\" or choose another folder"),
            true};
    if (!file.valid())
        return NotCreated("Cannot create", path, errno);
    const auto discard = [&](int error) {
        file.Close();
        ::unlink(temporary.c_str());
        return WriteFailed(path, error);
    };
    // The replacement keeps the permissions of the file it replaces.
    if (exists && ::fchmod(file.get(), existing.st_mode & 07777) != 0)
        return discard(errno);
    if (const int error = WritePieces(file.get(), produce))
        return discard(error);
    if (::fsync(file.get()) != 0)
        return discard(errno);
    if (const int error = file.Close()) {
        ::unlink(temporary.c_str());
        return WriteFailed(path, error);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return WriteFailed(path, error);
    }
    SyncFolder(target.parent_path());
    return {};
}

SaveResult SaveWholeFile(const fs::path& path, std::span<const uint8_t> bytes)
{
    return SaveWholeFile(path, [bytes](const ByteSink& write) { write(bytes); });
}
