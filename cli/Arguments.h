// SPDX-License-Identifier: Apache-2.0
#pragma once
// A command's words as the dispatcher parsed them: its options and its positional arguments.

#include <map>
#include <optional>
#include <string>
#include <vector>

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // "--mode" -> "1"; flags map to ""

    std::optional<std::string> Option(const std::string& name) const
    {
        const auto found = options.find(name);
        return found == options.end() ? std::nullopt : std::optional(found->second);
    }
};
