// SPDX-License-Identifier: Apache-2.0
#pragma once
// SHA-256 of what Tarvel sends and saves, from nettle, fed piece by piece as the bytes are read so
// that a large file is never gone over twice.

#include <nettle/sha2.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

class Sha256 {
public:
    Sha256();

    void Update(std::span<const uint8_t> bytes);
    // The 64 lower-case hex digits of everything fed so far; the hasher starts again empty.
    std::string HexDigest();

private:
    sha256_ctx m_context;
};

std::string Sha256Hex(std::span<const uint8_t> bytes);

// Whether `text` is 64 lower-case hex digits, as HexDigest writes them.
bool IsSha256Hex(const std::string& text);

// The line sha256sum prints for `file`, line end included: "HEX  NAME", the name's bytes as they
// are; a name with a backslash, line feed or carriage return is written escaped after a leading
// backslash, as sha256sum does, so that the line can be checked against a release's sums.
std::string ChecksumLine(const std::string& hex, const std::filesystem::path& file);
