// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reading UTF-8 one sequence at a time, for labels and for the names shown in messages.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct Utf8Sequence {
    std::optional<char32_t> code;  // nullopt: not valid UTF-8
    size_t length;  // bytes taken, at least one
};

// The sequence at `at` (< text.size()). A broken, overlong or surrogate sequence, or one past
// U+10FFFF, is invalid and takes its lead byte with the continuation bytes that follow it.
Utf8Sequence ReadUtf8(std::string_view text, size_t at);

// `bytes` as a message shows them: valid UTF-8 as it is, any other byte as \xFF, so that every
// text can be told apart and typed back; with `controls` a control character too.
std::string ShownBytes(std::string_view bytes, bool controls = false);
