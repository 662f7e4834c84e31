// SPDX-License-Identifier: Apache-2.0
#include "files/InputFile.h"

#include "files/Descriptor.h"
#include "files/FileName.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string TooLong(const std::filesystem::path& path, const std::string& size, uint64_t maxBytes)
{
    return "\"" + ShownName(path) + "\" holds " + size + " bytes; no more than " + std::to_string(maxBytes)
        + " bytes can be used.";
}

// Small enough that a piece is still in the processor's cache when `onPiece` goes over it.
constexpr size_t kReadPiece = 256 * 1024;

// Reads until `bytes` is full; false with errno set on a failed read, true with `done` short at
// the end of the input.
bool ReadFully(int fd, uint8_t* bytes, size_t size, size_t& done, const ReadPiece& onPiece)
{
    done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, bytes + done, std::min(size - done, kReadPiece));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (onPiece)
            onPiece({bytes + done, static_cast<size_t>(got)});
        done += static_cast<size_t>(got);
    }
    return true;
}

InputFile ReadRegular(
    int fd, const std::filesystem::path& path, uint64_t size, uint64_t maxBytes, const ReadPiece& onPiece)
{
    InputFile input;
    if (size > maxBytes) {
        input.error = TooLong(path, std::to_string(size), maxBytes);
        return input;
    }
    try {
        input.bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        input.error = FileMessage("Cannot read", path, "not enough memory for " + std::to_string(size) + " bytes");
        return input;
    }
    size_t done = 0;
    if (!ReadFully(fd, input.bytes.data(), input.bytes.size(), done, onPiece))
        input.error = FileMessage("Cannot read", path, std::strerror(errno));
    else if (done != input.bytes.size())
        input.error = FileMessage("Cannot read", path, "the file got shorter");
    if (!input.ok())
        input.bytes = {};
    return input;
}

// A stream has no size to trust: read in growing pieces until it ends.
InputFile ReadStream(int fd, const std::filesystem::path& path, uint64_t maxBytes, const ReadPiece& onPiece)
{
    InputFile input;
    constexpr size_t kFirstPiece = 64 * 1024;
    try {
        size_t done = 0;
        for (;;) {
            // One byte past the cap tells a stream that is too long from one that just fits.
            const uint64_t wanted = std::min<uint64_t>(maxBytes + 1, std::max<uint64_t>(kFirstPiece, 2 * done));
            input.bytes.resize(static_cast<size_t>(wanted));
            size_t got = 0;
            if (!ReadFully(fd, input.bytes.data() + done, input.bytes.size() - done, got, onPiece)) {
                input.error = FileMessage("Cannot read", path, std::strerror(errno));
                input.bytes = {};
                return input;
            }
            done += got;
            if (done > maxBytes) {
                input.error = TooLong(path, "more than " + std::to_string(maxBytes), maxBytes);
                input.bytes = {};
                return input;
            }
            if (done < input.bytes.size())
                break;
        }
        input.bytes.resize(done);
        input.bytes.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        input.error = FileMessage("Cannot read", path, "not enough memory");
        input.bytes = {};
    }
    return input;
}

}  // namespace

InputFile ReadInputFile(const std::filesystem::path& path, uint64_t maxBytes, const ReadPiece& onPiece)
{
    InputFile input;
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        input.error = FileMessage("Cannot open", path, std::strerror(errno));
        return input;
    }
    struct stat info { };
    if (::fstat(file.get(), &info) != 0) {
        input.error = FileMessage("Cannot read", path, std::strerror(errno));
        return input;
    }
    if (S_ISDIR(info.st_mode)) {
        input.error = FileMessage("Cannot read", path, "it is a folder");
        return input;
    }
    if (S_ISREG(info.st_mode))
        return ReadRegular(file.get(), path, static_cast<uint64_t>(info.st_size), maxBytes, onPiece);
    // A stream is never held past the commands' own limit, whatever the caller allows a file.
    return ReadStream(file.get(), path, std::min(maxBytes, kLargestInput), onPiece);
}
