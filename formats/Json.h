// SPDX-License-Identifier: Apache-2.0
#pragma once
// JSON for the lines tarvel-cli prints and the history keeps: one string encoder, and a reader
// for the flat objects that those lines are.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// `text` (UTF-8) as a JSON string with its quotes: '"' and '\' escaped, control characters as \u00XX.
std::string JsonString(std::string_view text);

// A value of a flat object: a string (decoded), or the literal text of a number, true, false or null.
struct JsonValue {
    enum class Kind { String, Number, Boolean, Null };
    Kind kind = Kind::Null;
    std::string text;
};
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

// One object whose values are all strings, numbers, true, false or null, with only blanks around
// it; nullopt for anything else, a nested value or a line cut short included.
std::optional<JsonObject> ParseFlatJsonObject(std::string_view text);
