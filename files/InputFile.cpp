// SPDX-License-Identifier: Apache-2.0
#include "files/InputFile.h"

#include "files/Descriptor.h"
#include "files/FileName.h"
#include "files/Waiting.h"
#include "formats/Catalogue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A stop is asked for between reads of this size.
constexpr size_t kReadPiece = size_t{256} << 10;

enum class Extent {
    Whole,  // all of it, or a refusal when it is longer than the limit
    Start,  // its first bytes up to the limit
};

std::string TooLong(const std::filesystem::path& path, const std::string& size, uint64_t maxBytes)
{
    return Format(Tr("\"%s\" holds %s bytes; no more than %llu bytes can be used."), ShownName(path).c_str(),
        size.c_str(), static_cast<unsigned long long>(maxBytes));
}

InputFile ReadStopped(const std::filesystem::path& path)
{
    return {{}, Format(Tr("\"%s\" was not read to its end."), ShownName(path).c_str()), true};
}

enum class Got { Full, Ended, Stopped, Failed };

// Reads until `bytes` is full or the input ends; Failed leaves errno set. A stream is waited on
// before each read, so that a stop ends a wait for a writer.
Got ReadFully(int fd, bool stream, uint8_t* bytes, size_t size, size_t& done, const CancelCheck& cancelled,
    const ReadPiece& onPiece)
{
    done = 0;
    while (done < size) {
        if (stream) {
            const Readiness readiness = WaitUntilReady(fd, POLLIN, cancelled);
            if (readiness == Readiness::Stopped)
                return Got::Stopped;
            if (readiness == Readiness::Failed)
                return Got::Failed;
        } else if (cancelled && cancelled(0)) {
            return Got::Stopped;
        }
        const ssize_t got = ::read(fd, bytes + done, std::min(size - done, kReadPiece));
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0)
            return Got::Failed;
        if (got == 0)
            return Got::Ended;
        if (onPiece)
            onPiece({bytes + done, static_cast<size_t>(got)});
        done += static_cast<size_t>(got);
    }
    return Got::Full;
}

InputFile ReadRegular(int fd, const std::filesystem::path& path, uint64_t size, uint64_t limit, Extent extent,
    const CancelCheck& cancelled, const ReadPiece& onPiece)
{
    InputFile input;
    if (extent == Extent::Whole && size > limit) {
        input.error = TooLong(path, std::to_string(size), limit);
        return input;
    }
    const uint64_t wanted = std::min(size, limit);
    try {
        input.bytes.resize(static_cast<size_t>(wanted));
    } catch (const std::bad_alloc&) {
        input.error = FileMessage(N_("Cannot read"), path,
            Format(Tr("not enough memory for %llu bytes"), static_cast<unsigned long long>(wanted)));
        return input;
    }
    size_t done = 0;
    switch (ReadFully(fd, false, input.bytes.data(), input.bytes.size(), done, cancelled, onPiece)) {
    case Got::Stopped:
        return ReadStopped(path);
    case Got::Failed:
        input.error = FileMessage(N_("Cannot read"), path, ErrorText(errno));
        break;
    case Got::Ended:
        input.error = FileMessage(N_("Cannot read"), path, Tr("the file got shorter"));
        break;
    case Got::Full:
        break;
    }
    if (!input.ok())
        input.bytes = {};
    return input;
}

// A stream has no size to trust: read in growing pieces until it ends or the limit is reached.
InputFile ReadStream(int fd, const std::filesystem::path& path, uint64_t limit, Extent extent,
    const CancelCheck& cancelled, const ReadPiece& onPiece)
{
    InputFile input;
    constexpr size_t kFirstPiece = 64 * 1024;
    // One byte past the limit tells a stream that is too long from one that just fits.
    const uint64_t cap = extent == Extent::Whole ? limit + 1 : limit;
    try {
        size_t done = 0;
        while (done < cap) {
            const uint64_t wanted = std::min<uint64_t>(cap, std::max<uint64_t>(kFirstPiece, 2 * done));
            input.bytes.resize(static_cast<size_t>(wanted));
            size_t got = 0;
            const Got result
                = ReadFully(fd, true, input.bytes.data() + done, input.bytes.size() - done, got, cancelled, onPiece);
            done += got;
            if (result == Got::Stopped)
                return ReadStopped(path);
            if (result == Got::Failed) {
                input.error = FileMessage(N_("Cannot read"), path, ErrorText(errno));
                input.bytes = {};
                return input;
            }
            if (result == Got::Ended)
                break;
        }
        if (extent == Extent::Whole && done > limit) {
            input.error = TooLong(path, Format(Tr("more than %llu"), static_cast<unsigned long long>(limit)), limit);
            input.bytes = {};
            return input;
        }
        input.bytes.resize(done);
        input.bytes.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        input.error = FileMessage(N_("Cannot read"), path, Tr("not enough memory"));
        input.bytes = {};
    }
    return input;
}

InputFile Read(const std::filesystem::path& path, uint64_t limit, Extent extent, const CancelCheck& cancelled,
    const ReadPiece& onPiece)
{
    InputFile input;
    // Standard input is read where it stands, through a copy of its descriptor whose flags are
    // left alone: they belong to every program that shares it. A named input is opened without
    // blocking, so that a FIFO nobody writes yet is waited on where a stop can end the wait.
    const bool standardInput = path == "-";
    const Descriptor file(standardInput ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                        : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        input.error = FileMessage(N_("Cannot open"), path, ErrorText(errno));
        return input;
    }
    struct stat info { };
    if (::fstat(file.get(), &info) != 0) {
        input.error = FileMessage(N_("Cannot read"), path, ErrorText(errno));
        return input;
    }
    if (S_ISDIR(info.st_mode)) {
        input.error = FileMessage(N_("Cannot read"), path, Tr("it is a folder"));
        return input;
    }
    // A regular file of 0 bytes may be one whose file system does not know its size (/proc, /sys):
    // read as a stream, to its end, it is empty only when it holds nothing.
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        // Standard input may have been read part of the way: what is left is its input.
        uint64_t size = static_cast<uint64_t>(info.st_size);
        if (const off_t at = standardInput ? ::lseek(file.get(), 0, SEEK_CUR) : 0; at > 0)
            size = at < info.st_size ? size - static_cast<uint64_t>(at) : 0;
        return ReadRegular(file.get(), path, size, limit, extent, cancelled, onPiece);
    }
    // A stream is never held past the commands' own limit, whatever the caller allows a file.
    return ReadStream(file.get(), path, std::min(limit, kLargestInput), extent, cancelled, onPiece);
}

}  // namespace

InputFile ReadInputFile(
    const std::filesystem::path& path, uint64_t maxBytes, const CancelCheck& cancelled, const ReadPiece& onPiece)
{
    return Read(path, maxBytes, Extent::Whole, cancelled, onPiece);
}

InputFile ReadInputStart(const std::filesystem::path& path, uint64_t count, const CancelCheck& cancelled)
{
    return Read(path, count, Extent::Start, cancelled, {});
}
