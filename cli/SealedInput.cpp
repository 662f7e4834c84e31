// SPDX-License-Identifier: Apache-2.0
#include "cli/SealedInput.h"

#include "cli/InheritedFd.h"
#include "files/InputFile.h"
#include "formats/Catalogue.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// No write, no change of size, and no seal can be taken off.
constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

}  // namespace

Descriptor SealedCopy(std::span<const uint8_t> bytes, std::string& reason)
{
    // Without MFD_ALLOW_SEALING the kernel would refuse the seals added below.
    Descriptor file(::memfd_create("tarvel-update", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // Reads errno when called, so it must directly follow the step that failed.
    const auto failed = [&reason](const char* step) {
        reason = std::string(step) + ": " + ErrorText(errno);
        return Descriptor();
    };
    if (!file.valid())
        return failed("memfd_create");
    if (!WriteAll(file.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
        return failed("write");
    // Sealed only once the bytes are in: F_SEAL_WRITE would refuse the write.
    if (::fcntl(file.get(), F_ADD_SEALS, kSeals) != 0)
        return failed("sealing");
    return file;
}

SealedView::SealedView(const std::string& fdText)
{
    const std::optional<int> fd = InheritedFd(fdText);
    const int seals = fd ? ::fcntl(*fd, F_GET_SEALS) : -1;
    struct stat status { };
    // A pipe or an ordinary file has no seals to give and ends here with -1. All four are
    // required: were the file still able to shrink, reading the mapping past its new end would
    // raise SIGBUS.
    if (seals < 0 || (seals & kSeals) != kSeals || ::fstat(*fd, &status) != 0) {
        m_error = Format(Tr("--input-fd %s names no sealed copy of the file"), fdText.c_str());
        return;
    }
    if (uint64_t(status.st_size) > kLargestInput) {
        m_error = Format(Tr("the sealed copy of the file holds more than %llu bytes"),
            static_cast<unsigned long long>(kLargestInput));
        return;
    }
    m_size = size_t(status.st_size);
    // mmap refuses a length of 0, so an empty file stays unmapped: an empty span and no error.
    if (m_size == 0)
        return;
    void* mapped = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, *fd, 0);
    if (mapped == MAP_FAILED) {
        m_error = Format(Tr("cannot map the sealed copy of the file: %s"), ErrorText(errno).c_str());
        // Keeps Bytes() from pairing a null pointer with a size.
        m_size = 0;
        return;
    }
    m_bytes = static_cast<const uint8_t*>(mapped);
}

SealedView::~SealedView()
{
    // Null after an error or for an empty file. Only the mapping is undone; the descriptor stays
    // open.
    if (m_bytes)
        ::munmap(const_cast<uint8_t*>(m_bytes), m_size);
}
