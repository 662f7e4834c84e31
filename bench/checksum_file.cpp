// SPDX-License-Identifier: Apache-2.0
// The checksum as tarvel-cli update takes it: FILE read whole, each piece hashed as it is read,
// the line printed as sha256sum prints it. bench/history.sh runs it beside sha256sum.

#include "files/InputFile.h"
#include "files/Sha256.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "Usage: checksum_file FILE\n");
        return 2;
    }
    Sha256 hash;
    const InputFile input
        = ReadInputFile(argv[1], kLargestInput, {}, [&hash](std::span<const uint8_t> piece) { hash.Update(piece); });
    if (!input.ok()) {
        std::fprintf(stderr, "checksum_file: %s\n", input.error.c_str());
        return 1;
    }
    std::fputs(ChecksumLine(hash.HexDigest(), argv[1]).c_str(), stdout);
    return 0;
}
