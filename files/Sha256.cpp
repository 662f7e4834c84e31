// SPDX-License-Identifier: Apache-2.0
#include "files/Sha256.h"

#include <algorithm>

// Wraps nettle's incremental SHA-256 and formats its result as text. The constructor readies the
// context, Update may then be called any number of times, and HexDigest ends the run; Sha256Hex
// does all of this for bytes already in memory.
Sha256::Sha256() { sha256_init(&m_context); }

void Sha256::Update(std::span<const uint8_t> bytes) { sha256_update(&m_context, bytes.size(), bytes.data()); }

std::string Sha256::HexDigest()
{
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&m_context, sizeof digest, digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sizeof digest);
    for (const uint8_t byte : digest) {
        // High half first, so 0xA5 becomes "a5".
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

std::string Sha256Hex(std::span<const uint8_t> bytes)
{
    Sha256 hash;
    hash.Update(bytes);
    return hash.HexDigest();
}

bool IsSha256Hex(const std::string& text)
{
    return text.size() == 2 * SHA256_DIGEST_SIZE && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

std::string ChecksumLine(const std::string& hex, const std::filesystem::path& file)
{
    const std::string& name = file.native();
    // The whole name is scanned first because the mark goes before the digest: a\b gives \HEX, two
    // spaces, then a\\b.
    const bool escaped = name.find_first_of("\\\n\r") != std::string::npos;
    std::string line = escaped ? "\\" + hex + "  " : hex + "  ";
    for (const char c : name) {
        if (escaped && c == '\\')
            line += "\\\\";
        else if (escaped && c == '\n')
            line += "\\n";
        else if (escaped && c == '\r')
            line += "\\r";
        else
            line += c;
    }
    return line + "\n";
}
