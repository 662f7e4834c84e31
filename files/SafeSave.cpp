// SPDX-License-Identifier: Apache-2.0
#include "files/SafeSave.h"

#include "files/Descriptor.h"
#include "files/FileName.h"
#include "files/Waiting.h"
#include "formats/Catalogue.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A stop is asked for between writes of this size.
constexpr size_t kWritePiece = size_t{1} << 20;

SaveResult NotCreated(const char* verb, const fs::path& path, int error)
{
    return {FileMessage(verb, path, ErrorText(error)), true, error};
}

SaveResult WriteFailed(const fs::path& path, int error)
{
    return {FileMessage(N_("Cannot write"), path, ErrorText(error)), false, error};
}

// `what`: what the target holds now, in the reader's language.
SaveResult Stopped(std::string what)
{
    SaveResult result;
    result.error = std::move(what);
    result.stopped = true;
    return result;
}

fs::path FolderOf(const fs::path& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

struct Written {
    int error = 0;  // errno of the write that failed
    bool stopped = false;
    uint64_t bytes = 0;
};

// Writes every piece to `fd`; the first failure or stop ends the writing. A stream (pipe, FIFO,
// device) is waited on before each write, so that a stop ends a wait for a slow reader.
Written WritePieces(int fd, bool stream, const OutputProducer& produce, const CancelCheck& cancelled)
{
    // A blocking stream that shows room takes PIPE_BUF bytes without blocking; a larger write
    // could block where no stop is asked. The streams Tarvel opens itself never block.
    const int flags = ::fcntl(fd, F_GETFL);
    const size_t chunk = stream && flags >= 0 && !(flags & O_NONBLOCK) ? PIPE_BUF : kWritePiece;
    Written written;
    produce([&](std::span<const uint8_t> piece) {
        while (written.error == 0 && !written.stopped && !piece.empty()) {
            if (stream) {
                const Readiness readiness = WaitUntilReady(fd, POLLOUT, cancelled);
                written.stopped = readiness == Readiness::Stopped;
                if (readiness == Readiness::Failed)
                    written.error = errno;
                if (readiness != Readiness::Ready)
                    return;
            } else if (cancelled && cancelled(0)) {
                written.stopped = true;
                return;
            }
            const ssize_t count = ::write(fd, piece.data(), std::min(piece.size(), chunk));
            if (count < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (count <= 0) {
                written.error = count < 0 ? errno : ENOSPC;
                return;
            }
            written.bytes += static_cast<uint64_t>(count);
            piece = piece.subspan(static_cast<size_t>(count));
        }
    });
    // A producer that asks the same check may have ended early: the output is not whole then.
    if (written.error == 0 && !written.stopped && cancelled && cancelled(0))
        written.stopped = true;
    return written;
}

// The kernel's protected_symlinks, protected_fifos and protected_regular rules, applied whatever
// the machine sets: in a sticky folder that every user may write (/tmp), a link, FIFO or file
// that belongs to neither this user nor the folder's owner may have been planted there to catch
// another user's save.
bool Planted(const fs::path& entry, uid_t owner)
{
    struct stat folder { };
    if (::stat(FolderOf(entry).c_str(), &folder) != 0)
        return false;
    const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
    return shared && owner != ::geteuid() && owner != folder.st_uid;
}

// `kind` names what the entry is, `consequence` what is done about it: both marked with N_.
SaveResult RefusePlanted(
    const char* verb, const fs::path& shown, const fs::path& entry, const char* kind, const char* consequence)
{
    // A name given without a folder is in the working folder, which the message names.
    std::error_code unknown;
    const fs::path folder = entry.parent_path().empty() ? fs::current_path(unknown) : entry.parent_path();
    return {FileMessage(verb, shown,
                Format(Tr("it is a %s in the shared folder \"%s\" that belongs to another user; %s"), Tr(kind),
                    ShownName(folder).c_str(), Tr(consequence))),
        true};
}

// The descriptor that a name in this process's descriptor folder stands for (/proc/self/fd/N,
// and through it /dev/fd/N and /dev/stdout), or -1. The kernel links such a name to "pipe:[…]"
// for a pipe: it leads to no file, only the descriptor does.
int DescriptorNamed(const fs::path& path)
{
    std::error_code failed;
    const fs::path folder = fs::canonical(FolderOf(path), failed);
    if (failed)
        return -1;
    const std::string process = "/proc/" + std::to_string(::getpid());
    if (folder != process + "/fd" && folder != process + "/task/" + std::to_string(::gettid()) + "/fd")
        return -1;
    const std::string name = path.filename().native();
    int descriptor = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), descriptor);
    return error == std::errc() && end == name.data() + name.size() ? descriptor : -1;
}

// The file a chain of symbolic links ends at, or `path` itself when it is none; an error
// sentence when the chain cannot or must not be followed; `descriptor` when it leads to one of
// this process's descriptors.
fs::path FollowLinks(const fs::path& shown, std::string& error, int& descriptor)
{
    fs::path path = shown;
    for (int hops = 0; hops < 40; ++hops) {
        if ((descriptor = DescriptorNamed(path)) >= 0)
            return path;
        struct stat info { };
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return path;
        if (Planted(path, info.st_uid)) {
            error = RefusePlanted(N_("Cannot create"), shown, path, N_("symbolic link"),
                N_("it is not followed. Remove it or choose another name."))
                        .error;
            return path;
        }
        std::error_code failed;
        const fs::path target = fs::read_symlink(path, failed);
        if (failed) {
            error = FileMessage(N_("Cannot create"), shown, failed.message());
            return path;
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    error = FileMessage(N_("Cannot create"), shown, ErrorText(ELOOP));
    return path;
}

// A device, FIFO or inherited descriptor: written where it stands, nothing to replace.
SaveResult WriteInPlace(const fs::path& shown, int fd, const OutputProducer& produce, const CancelCheck& cancelled)
{
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return NotCreated(N_("Cannot open"), shown, errno);
    const Written written = WritePieces(fd, !S_ISREG(info.st_mode), produce, cancelled);
    if (written.stopped)
        return Stopped(Format(Tr("%s got its first %llu bytes"), QuotedName(shown).c_str(),
            static_cast<unsigned long long>(written.bytes)));
    if (written.error)
        return WriteFailed(shown, written.error);
    if (S_ISREG(info.st_mode) && ::fsync(fd) != 0)
        return WriteFailed(shown, errno);
    return {};
}

SaveResult WriteThroughDescriptor(
    const fs::path& shown, int fd, const OutputProducer& produce, const CancelCheck& cancelled)
{
    SaveResult result = WriteInPlace(shown, fd, produce, cancelled);
    result.descriptor = fd;
    return result;
}

// A file with other names or another owner: its bytes are replaced through its own inode.
SaveResult WriteThroughInode(
    const fs::path& shown, Descriptor file, const OutputProducer& produce, const CancelCheck& cancelled)
{
    uint64_t size = 0;
    produce([&size](std::span<const uint8_t> piece) { size += piece.size(); });
    if (cancelled && cancelled(0))
        return Stopped(Format(Tr("%s is as it was"), QuotedName(shown).c_str()));
    // Found before a byte changes: what a size limit would cut off, what the disk cannot hold.
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        return WriteFailed(shown, EFBIG);
    if (size > 0 && ::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0
        && errno != EOPNOTSUPP && errno != ENOSYS)
        return WriteFailed(shown, errno);
    // Not stopped half-way: that would leave the file neither old nor new.
    const Written written = WritePieces(file.get(), false, produce, {});
    int error = written.error;
    if (!error && ::ftruncate(file.get(), static_cast<off_t>(written.bytes)) != 0)
        error = errno;
    if (!error && ::fsync(file.get()) != 0)
        error = errno;
    if (!error)
        error = file.Close();
    if (!error)
        return {};
    SaveResult failed = WriteFailed(shown, error);
    failed.error += Format(Tr(". It has other names or another owner, so it is written in place: its first %llu "
                              "bytes are new, the rest is as it was"),
        static_cast<unsigned long long>(written.bytes));
    return failed;
}

// The group a new file in `folder` gets.
gid_t NewFileGroup(const fs::path& folder)
{
    struct stat info { };
    return ::stat(folder.c_str(), &info) == 0 && (info.st_mode & S_ISGID) ? info.st_gid : ::getegid();
}

// A new file in the target's folder that no name shows until it is whole: unnamed where the file
// system allows (a process killed meanwhile leaves nothing), `.NAME.xxxxxx` elsewhere.
class Temporary {
public:
    Temporary(const fs::path& folder, const fs::path& target)
        : m_folder(folder)
        , m_target(target.filename().native())
    {
        m_file = Descriptor(::open(m_folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        m_error = m_file.valid() ? 0 : errno;
        if (m_error != EOPNOTSUPP && m_error != EISDIR && m_error != EINVAL)
            return;
        for (int attempt = 0; attempt < 100; ++attempt) {
            m_path = FreshName();
            m_file = Descriptor(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            m_error = m_file.valid() ? 0 : errno;
            if (m_error != EEXIST)
                break;
        }
        if (m_error)
            m_path.clear();
    }
    ~Temporary()
    {
        m_file.Close();
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    // 0 when the file was made, errno otherwise.
    int error() const { return m_error; }
    int get() const { return m_file.get(); }

    // Gives the whole file a name beside the target, closes it and renames it over the target:
    // 0 or errno, and nothing left behind on failure.
    int ReplaceTarget(const fs::path& target)
    {
        const std::string self = "/proc/self/fd/" + std::to_string(m_file.get());
        for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
            const fs::path name = FreshName();
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                m_path = name;
            else if (errno != EEXIST)
                return errno;
        }
        if (m_path.empty())
            return EEXIST;
        if (const int error = m_file.Close())
            return error;
        if (::rename(m_path.c_str(), target.c_str()) != 0)
            return errno;
        m_path.clear();
        return 0;
    }

private:
    // ".NAME.xxxxxx", the name cut at a character's edge so that the whole fits the folder's limit.
    fs::path FreshName() const
    {
        constexpr size_t kAdded = 8;  // the dot before the name, the dot and six letters after it
        const long limit = ::pathconf(m_folder.c_str(), _PC_NAME_MAX);
        const size_t room = (limit > 0 ? static_cast<size_t>(limit) : size_t{NAME_MAX}) - kAdded;
        size_t keep = std::min(m_target.size(), room);
        while (keep > 0 && keep < m_target.size() && (static_cast<unsigned char>(m_target[keep]) & 0xC0) == 0x80)
            --keep;
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device random;
        std::string suffix(6, ' ');
        for (char& c : suffix)
            c = kLetters[random() % (sizeof kLetters - 1)];
        return m_folder / ("." + m_target.substr(0, keep) + "." + suffix);
    }

    fs::path m_folder;
    std::string m_target;
    Descriptor m_file;
    int m_error = 0;
    fs::path m_path;  // empty while the file has no name
};

void SyncFolder(const fs::path& folder)
{
    // Best effort: the rename is what makes the new file visible; syncing the folder makes it last.
    const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        ::fsync(dir.get());
}

// A new file renamed over `target`; `existing` is the file it replaces, if any.
SaveResult Replace(const fs::path& shown, const fs::path& target, const struct stat* existing,
    const OutputProducer& produce, const CancelCheck& cancelled)
{
    const fs::path folder = FolderOf(target);
    Temporary temporary(folder, target);
    const int error = temporary.error();
    if (error)
        return NotCreated(N_("Cannot create"), shown, error);
    // The replacement keeps the permissions of the file it replaces.
    if (existing && ::fchmod(temporary.get(), existing->st_mode & 07777) != 0)
        return WriteFailed(shown, errno);
    const Written written = WritePieces(temporary.get(), false, produce, cancelled);
    if (written.stopped)
        return Stopped(Format(existing ? Tr("%s is as it was") : Tr("no file %s was made"), QuotedName(shown).c_str()));
    if (written.error)
        return WriteFailed(shown, written.error);
    if (::fsync(temporary.get()) != 0)
        return WriteFailed(shown, errno);
    if (const int failed = temporary.ReplaceTarget(target))
        return WriteFailed(shown, failed);
    SyncFolder(folder);
    return {};
}

}  // namespace

SaveResult SaveWholeFile(const fs::path& path, const OutputProducer& produce, const CancelCheck& cancelled)
{
    if (path == "-")
        return WriteThroughDescriptor(path, STDOUT_FILENO, produce, cancelled);
    std::string linkError;
    int descriptor = -1;
    const fs::path target = FollowLinks(path, linkError, descriptor);
    if (!linkError.empty())
        return {linkError, true};
    if (descriptor >= 0)
        return WriteThroughDescriptor(path, descriptor, produce, cancelled);

    struct stat existing { };
    if (::lstat(target.c_str(), &existing) != 0)
        return errno == ENOENT ? Replace(path, target, nullptr, produce, cancelled)
                               : NotCreated(N_("Cannot create"), path, errno);
    if (S_ISDIR(existing.st_mode))
        return NotCreated(N_("Cannot create"), path, EISDIR);
    if (S_ISFIFO(existing.st_mode) && Planted(target, existing.st_uid))
        return RefusePlanted(
            N_("Cannot open"), path, target, N_("FIFO"), N_("nothing is written to it. Choose another name."));
    if (S_ISREG(existing.st_mode) && Planted(target, existing.st_uid))
        return RefusePlanted(
            N_("Cannot replace"), path, target, N_("file"), N_("it is not written. Choose another name."));
    // Opened for writing as a plain create-and-write would open it, so a file this user may not
    // write is refused; a FIFO that nobody reads fails at once rather than blocking.
    Descriptor file(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file.valid() && errno == ENXIO && S_ISFIFO(existing.st_mode))
        return {FileMessage(N_("Cannot open"), path, Tr("nothing reads from this FIFO")), true, ENXIO};
    if (!file.valid())
        return NotCreated(N_("Cannot open"), path, errno);
    struct stat opened { };
    if (::fstat(file.get(), &opened) != 0)
        return NotCreated(N_("Cannot open"), path, errno);
    if (!S_ISREG(opened.st_mode)) {
        const SaveResult result = WriteInPlace(path, file.get(), produce, cancelled);
        const int closed = file.Close();
        return result.ok() && closed ? WriteFailed(path, closed) : result;
    }
    // A file with other names or another owner would lose them to a replacement; in a folder this
    // user may not write, no replacement can be made. Either is written as a plain write would,
    // which is what the user's right to the file allows.
    if (opened.st_nlink > 1 || opened.st_uid != ::geteuid() || opened.st_gid != NewFileGroup(FolderOf(target))
        || ::faccessat(AT_FDCWD, FolderOf(target).c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return WriteThroughInode(path, std::move(file), produce, cancelled);
    file.Close();
    return Replace(path, target, &opened, produce, cancelled);
}

SaveResult SaveWholeFile(const fs::path& path, std::span<const uint8_t> bytes, const CancelCheck& cancelled)
{
    return SaveWholeFile(
        path, [bytes](const ByteSink& write) { write(bytes); }, cancelled);
}

namespace {

// FollowLinks for any name a save takes, "-" (standard output) included.
fs::path FollowSaveName(const fs::path& path, int& descriptor)
{
    descriptor = path == "-" ? STDOUT_FILENO : -1;
    if (descriptor >= 0)
        return path;
    std::string ignored;
    return FollowLinks(path, ignored, descriptor);
}

}  // namespace

std::optional<fs::path> SaveTarget(const fs::path& path)
{
    int descriptor = -1;
    const fs::path target = FollowSaveName(path, descriptor);
    return descriptor >= 0 ? std::nullopt : std::optional(target);
}

int SaveDescriptor(const fs::path& path)
{
    int descriptor = -1;
    FollowSaveName(path, descriptor);
    return descriptor;
}
