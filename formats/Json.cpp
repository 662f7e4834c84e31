// SPDX-License-Identifier: Apache-2.0
#include "formats/Json.h"

#include <cstdio>

// Encodes a string as JSON and reads one flat JSON object back. The reader goes through the text
// once with a single cursor, `m_at`, which its methods share: each moves it past what it accepted.
// Object drives the parse, calling String for a key and Value for what follows the colon; Value
// never calls Object, so nested values are refused and there is no recursion. After a failure the
// cursor may stand inside a token, so a false is passed up and ends the parse, with nothing kept
// of the members already read.
std::string JsonString(std::string_view text)
{
    std::string quoted = "\"";
    quoted.reserve(text.size() + 2);
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without the cast.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

namespace {

// Holds only a view, so the text must outlive the reader.
class FlatReader {
public:
    explicit FlatReader(std::string_view text)
        : m_text(text)
    {
    }

    std::optional<JsonObject> Object()
    {
        JsonObject object;
        if (!Take('{'))
            return std::nullopt;
        if (!Take('}')) {
            // A comma demands another member, so {"a":1,} fails when String finds no opening
            // quote.
            do {
                std::string key;
                JsonValue value;
                if (!String(key) || !Take(':') || !Value(value))
                    return std::nullopt;
                // With a duplicate key the last value wins.
                object.insert_or_assign(std::move(key), std::move(value));
            } while (Take(','));
            if (!Take('}'))
                return std::nullopt;
        }
        SkipBlanks();
        if (m_at != m_text.size())
            return std::nullopt;
        return object;
    }

private:
    void SkipBlanks()
    {
        while (m_at < m_text.size()
            && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }

    // Skips blanks first, and they stay skipped even when the character doesn't match.
    bool Take(char c)
    {
        SkipBlanks();
        if (m_at >= m_text.size() || m_text[m_at] != c)
            return false;
        ++m_at;
        return true;
    }

    // Unlike Take, skips no blanks, so it can match pieces inside a token. On a mismatch the
    // cursor stays put.
    bool Word(std::string_view word)
    {
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    bool Value(JsonValue& value)
    {
        SkipBlanks();
        if (m_at >= m_text.size())
            return false;
        const size_t start = m_at;
        if (m_text[m_at] == '"') {
            value.kind = JsonValue::Kind::String;
            return String(value.text);
        }
        // What follows the word isn't checked here: in "truex" the cursor stops at x, which Object
        // refuses as neither comma nor brace.
        if (Word("true") || Word("false")) {
            value.kind = JsonValue::Kind::Boolean;
        } else if (Word("null")) {
            value.kind = JsonValue::Kind::Null;
        } else if (Number()) {
            value.kind = JsonValue::Kind::Number;
        } else {
            return false;
        }
        value.text = m_text.substr(start, m_at - start);
        return true;
    }

    // Returns how many digits it passed; whether zero is an error is up to the caller.
    size_t Digits()
    {
        const size_t start = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
            ++m_at;
        return m_at - start;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool Number()
    {
        Word("-");
        const size_t first = m_at;
        const size_t whole = Digits();
        // Accepts 0 and 10, refuses 01 and a lone minus.
        if (whole == 0 || (whole > 1 && m_text[first] == '0'))
            return false;
        // Without a point the fraction is simply absent; with one, at least a digit must follow,
        // so "1." fails.
        if (Word(".") && Digits() == 0)
            return false;
        if (Word("e") || Word("E")) {
            if (!Word("+"))
                Word("-");
            if (Digits() == 0)
                return false;
        }
        return true;
    }

    bool Hex4(char32_t& code)
    {
        // Checked once for all four digits, so the loop can index freely.
        if (m_at + 4 > m_text.size())
            return false;
        code = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = m_text[m_at++];
            const int digit = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f'             ? c - 'a' + 10
                : c >= 'A' && c <= 'F'             ? c - 'A' + 10
                                                   : -1;
            if (digit < 0)
                return false;
            code = code * 16 + char32_t(digit);
        }
        return true;
    }

    // The first byte carries the length mark and top bits, each later one six bits: U+20AC becomes
    // E2 82 AC.
    static void AppendUtf8(std::string& out, char32_t code)
    {
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }

    // \uXXXX, a surrogate pair as two of them; a lone surrogate is refused.
    bool Escaped(std::string& out)
    {
        char32_t code = 0;
        if (!Hex4(code))
            return false;
        // A low surrogate can't come first; it is only valid after a high one, below.
        if (code >= 0xDC00 && code <= 0xDFFF)
            return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            char32_t low = 0;
            if (!Word("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(out, code);
        return true;
    }

    bool String(std::string& out)
    {
        if (!Take('"'))
            return false;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"')
                return true;
            // JSON allows control characters in a string only in escaped form.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_at >= m_text.size())
                return false;
            const char kind = m_text[m_at++];
            // The two strings run in parallel: 'n' at index 5 of kFrom gives the line feed at
            // index 5 of kTo.
            static constexpr std::string_view kFrom = "\"\\/bfnrt";
            static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
            if (const size_t simple = kFrom.find(kind); simple != std::string_view::npos)
                out += kTo[simple];
            else if (kind != 'u' || !Escaped(out))
                return false;
        }
        // The text ended before the closing quote.
        return false;
    }

    std::string_view m_text;
    size_t m_at = 0;
};

}  // namespace

std::optional<JsonObject> ParseFlatJsonObject(std::string_view text) { return FlatReader(text).Object(); }
