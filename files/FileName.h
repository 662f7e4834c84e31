// SPDX-License-Identifier: Apache-2.0
#pragma once
// How a file's name appears in a message: its bytes as they are, except that a byte which is not
// part of valid UTF-8 shows as \xFF, so every name can be told apart and copied back.

#include <filesystem>
#include <string>
#include <vector>

std::string ShownName(const std::filesystem::path& path);

// The shown name in double quotes.
std::string QuotedName(const std::filesystem::path& path);

// "Cannot open "NAME": REASON" and the like in the reader's language: the verb (marked with N_),
// the shown name in quotes, the reason.
std::string FileMessage(const char* verb, const std::filesystem::path& path, const std::string& reason);

// The names in `folder` that are not valid UTF-8, sorted: a chooser that reads names as UTF-8
// cannot show them. None when the folder cannot be read.
std::vector<std::string> NamesNotUtf8(const std::filesystem::path& folder);
