// SPDX-License-Identifier: Apache-2.0
#pragma once
// The descriptors update --all hands each child, named by hidden options (--report-fd,
// --input-fd): not for users.

#include <fcntl.h>
#include <optional>
#include <string>

// The open descriptor that `text` names in decimal; nullopt for anything else.
inline std::optional<int> InheritedFd(const std::string& text)
{
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int fd = std::stoi(text);
    if (::fcntl(fd, F_GETFD) < 0)
        return std::nullopt;
    return fd;
}
