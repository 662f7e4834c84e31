// SPDX-License-Identifier: Apache-2.0
#include "files/SameFile.h"

#include "files/FileName.h"
#include "files/SafeSave.h"
#include "formats/Catalogue.h"

#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace fs = std::filesystem;

namespace {

// Decides whether writing the outputs would overwrite an input or another output. CheckOutputs
// resolves each output with SaveTarget, gets its identity from IdentityOf, and compares that with
// the inputs first, then with the outputs before it. An existing file is known by device and inode
// together, since an inode number is unique only within one file system; it never equals a name
// that does not exist yet.
struct Inode {
    dev_t device;
    ino_t inode;
    bool operator==(const Inode&) const = default;
};

// What makes a file itself: its inode once it exists, its full name before.
using Identity = std::variant<Inode, fs::path>;

Identity IdentityOf(const fs::path& path, bool& writtenInPlace)
{
    struct stat info { };
    writtenInPlace = false;
    // An output given as "-" has no SaveTarget, so "-" here stands for standard input.
    if (path == "-" ? ::fstat(STDIN_FILENO, &info) == 0 : ::stat(path.c_str(), &info) == 0) {
        writtenInPlace = !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
        return Inode{info.st_dev, info.st_ino};
    }
    std::error_code ignored;
    // Nothing could be stat'ed, so the name decides: "new.bin" and "./new.bin" come out as one
    // path.
    return fs::weakly_canonical(fs::absolute(path, ignored), ignored);
}

}  // namespace

std::string CheckOutputs(std::span<const fs::path> inputs, std::span<const fs::path> outputs)
{
    bool inPlace = false;
    for (size_t k = 0; k < outputs.size(); ++k) {
        // An output is where its save lands: a dangling link is the name it points to.
        const std::optional<fs::path> target = SaveTarget(outputs[k]);
        if (!target)
            continue;
        const Identity output = IdentityOf(*target, inPlace);
        if (inPlace)
            continue;
        bool ignored = false;
        for (const fs::path& input : inputs)
            if (IdentityOf(input, ignored) == output)
                return Format(
                    Tr("%s is the same file as the input %s: writing it would destroy the input. Choose another name."),
                    QuotedName(outputs[k]).c_str(), QuotedName(input).c_str());
        // Looking only backwards tests each pair once: output 2 meets 0 and 1.
        for (size_t earlier = 0; earlier < k; ++earlier)
            if (const std::optional<fs::path> other = SaveTarget(outputs[earlier]);
                other && IdentityOf(*other, ignored) == output)
                return Format(Tr("%s and %s are the same file: the second output would overwrite the first. Choose "
                                 "two names."),
                    QuotedName(outputs[earlier]).c_str(), QuotedName(outputs[k]).c_str());
    }
    return {};
}
