// SPDX-License-Identifier: Apache-2.0
// The checksum as tarvel-cli update takes it: FILE read whole, each piece hashed as it is read,
// the line printed as sha256sum prints it. With --read-only the file is read the same way and not
// hashed, so that bench/history.sh can tell the checksum's own cost from the reading's.

#include "files/InputFile.h"
#include "files/Sha256.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    const bool readOnly = argc == 3 && std::strcmp(argv[1], "--read-only") == 0;
    if (argc != 2 && !readOnly) {
        std::fprintf(stderr, "Usage: checksum_file [--read-only] FILE\n");
        return 2;
    }
    const char* path = argv[argc - 1];
    Sha256 hash;
    const ReadPiece hashed = [&hash](std::span<const uint8_t> piece) { hash.Update(piece); };
    const InputFile input = ReadInputFile(path, kLargestInput, {}, readOnly ? ReadPiece() : hashed);
    if (!input.ok()) {
        std::fprintf(stderr, "checksum_file: %s\n", input.error.c_str());
        return 1;
    }
    if (!readOnly)
        std::fputs(ChecksumLine(hash.HexDigest(), path).c_str(), stdout);
    return 0;
}
