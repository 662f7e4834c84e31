// SPDX-License-Identifier: Apache-2.0
#pragma once

// Text to the bytes of code page 936 (Simplified Chinese), the code page of the splicer's label.
// Plain C++.

#include <string>
#include <string_view>

// One or two bytes per character. A character that code page 936 lacks
// becomes '?', and `complete`, when given, says whether none did; nothing
// else is dropped, NUL included.
std::string ToCodePage936(std::u32string_view text, bool* complete = nullptr);

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// The characters of UTF-8 text; each broken or overlong sequence becomes U+FFFD.
std::u32string DecodeUtf8(std::string_view text);
