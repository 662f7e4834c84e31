// SPDX-License-Identifier: Apache-2.0
#pragma once
// A file descriptor that closes itself, for the readers and writers in files/, and the one loop
// that writes all of a text to a descriptor.

#include <cerrno>
#include <string_view>
#include <unistd.h>
#include <utility>

class Descriptor {
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(Descriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Closes now, for callers that must see close's own error (a delayed write failure); 0 or errno.
    int Close()
    {
        const int fd = std::exchange(m_fd, -1);
        return fd < 0 || ::close(fd) == 0 ? 0 : errno;
    }

private:
    int m_fd;
};

// Writes all of `text`, again after an interrupted or short write; false with errno set when the
// descriptor takes no more (ENOSPC when it took nothing without saying why).
inline bool WriteAll(int fd, std::string_view text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}
