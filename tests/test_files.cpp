// SPDX-License-Identifier: Apache-2.0
// Reading inputs and the one safe save, and the choosers' last folders, without a dialog.

#include "files/ChooserFolders.h"
#include "files/FileName.h"
#include "files/FrameFile.h"
#include "files/InputFile.h"
#include "files/SafeSave.h"
#include "files/SameFile.h"
#include "formats/FrameFormat.h"
#include "support/ScopedVariable.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Exercises reading inputs, saving files, comparing output names with input names and remembering
// chooser folders, on real files, links, pipes, FIFOs, devices and mounts. Tests work inside the
// fixture's temporary folder, and many list it with Entries before and after a save to show that
// nothing extra stays behind. Results are judged by their exact error text as well as by the flags
// that tell a refusal, a failed write and a stop apart. FilledPipe, StopAfter and SmallDisk supply
// the conditions that plain files cannot: a stream without a size, a cancel at a chosen moment,
// and a full disk. Tests that need special rights skip themselves where the system refuses them.
class FilesTest : public TempFolderTest {
protected:
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_dir))
            names.push_back(entry.path().filename().string());
        // The directory iterator gives names in no fixed order, so they are sorted to compare with
        // literal lists and with earlier listings.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(FileNameTest, BytesThatAreNotUtf8ShowEscaped)
{
    // Valid UTF-8 passes through unchanged, and a byte outside a valid sequence becomes a
    // backslash, an x and two upper-case hex digits. In the third case only the byte 0xFF turns
    // into four characters; the text around it stays.
    const std::pair<std::string, std::string> cases[] = {
        {"plain.bin", "plain.bin"}, {"图片.bmp", "图片.bmp"}, {"in\xff.bin", "in\\xFF.bin"},
        {"\xe5\x9b", "\\xE5\\x9B"},  // a sequence cut short
        {"\xc0\xaf", "\\xC0\\xAF"},  // an overlong '/'
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},  // a surrogate
    };
    for (const auto& [name, shown] : cases)
        EXPECT_EQ(ShownName(name), shown);
}

TEST_F(FilesTest, InputsAreReadWholeOrRefusedWithTheReason)
{
    // The length is given because the first byte is NUL: built from the bare literal, the string
    // would be empty.
    Write(Path("data.bin"), std::string("\x00\x01\x02", 3));
    fs::create_directory(Path("folder"));
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    };
    // An empty error stands for success. The two refused cases also expect empty bytes, so a
    // failed read must not hand out partial content.
    const Case cases[] = {
        {"data.bin", std::string("\x00\x01\x02", 3), ""},
        {"missing.bin", "", "Cannot open \"" + Path("missing.bin").string() + "\": No such file or directory"},
        {"folder", "", "Cannot read \"" + Path("folder").string() + "\": it is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InputFile input = ReadInputFile(Path(c.name));
        EXPECT_EQ(std::string(input.bytes.begin(), input.bytes.end()), c.bytes);
        EXPECT_EQ(input.error, c.error);
    }
    // The cap is inclusive. Three bytes against a cap of 2 are refused with the file's exact size
    // in the message, and the same three bytes against a cap of 3 are read.
    const InputFile tooLong = ReadInputFile(Path("data.bin"), 2);
    EXPECT_EQ(tooLong.error, "\"" + Path("data.bin").string() + "\" holds 3 bytes; no more than 2 bytes can be used.");
    EXPECT_TRUE(tooLong.bytes.empty());
    const InputFile exactlyTheCap = ReadInputFile(Path("data.bin"), 3);
    EXPECT_EQ(exactlyTheCap.error, "");
    EXPECT_EQ(exactlyTheCap.bytes.size(), 3u);
}

TEST_F(FilesTest, AReplacedFileKeepsItsPermissionsAndALinkStaysALink)
{
    Write(Path("target.txt"), "old");
    // A new file under the common umask 022 would get 0644, so finding 0640 afterwards shows that
    // the mode was carried over from the old file.
    ASSERT_EQ(::chmod(Path("target.txt").c_str(), 0640), 0);
    // The link holds a relative target, which counts from the link's own folder and not from the
    // working directory of the process.
    fs::create_symlink("target.txt", Path("link.txt"));

    const std::string text = "new contents";
    ASSERT_TRUE(SaveWholeFile(Path("link.txt"), AsBytes(text)).ok());
    EXPECT_TRUE(fs::is_symlink(Path("link.txt")));
    EXPECT_EQ(Read(Path("target.txt")), text);
    EXPECT_EQ(fs::status(Path("target.txt")).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Exactly the two names from before: the save left no temporary file beside them.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"link.txt", "target.txt"}));
}

TEST_F(FilesTest, ANewFileTakesTheUmask)
{
    // The umask belongs to the whole process, so it is put back before any assertion can leave the
    // test.
    const mode_t before = ::umask(027);
    const SaveResult saved = SaveWholeFile(Path("new.bin"), AsBytes("x"));
    ::umask(before);
    ASSERT_TRUE(saved.ok()) << saved.error;
    // A mode of 0666 less the umask 027 leaves 0640: read and write for the owner, read for the
    // group, nothing for others.
    EXPECT_EQ(fs::status(Path("new.bin")).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(FilesTest, ADeviceIsWrittenInPlaceAndAFolderIsNoFile)
{
    // A node of our own (the full device), so that a fault here cannot replace the system's.
    if (::mknod(Path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "needs the right to make a device node";
    const SaveResult full = SaveWholeFile(Path("full"), AsBytes("data"));
    // The node opens and only the write fails, so this does not count as a target that could not
    // be created, unlike the folder below.
    EXPECT_FALSE(full.notCreated);
    EXPECT_EQ(full.error, "Cannot write \"" + Path("full").string() + "\": No space left on device");
    // Still a character device: the save wrote into the node and did not put a regular file in its
    // place.
    EXPECT_EQ(fs::status(Path("full")).type(), fs::file_type::character);

    fs::create_directory(Path("folder"));
    const SaveResult folder = SaveWholeFile(Path("folder"), AsBytes("data"));
    EXPECT_TRUE(folder.notCreated);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"folder", "full"}));
}

// A pipe whose other end a thread fills with `bytes` and then closes, as /dev/fd/N.
// Each kind keeps its folder apart from the others, byte for byte, in the state folder; a folder
// that is gone, or a kept file that is damaged or no regular file, gives none.
TEST_F(FilesTest, EachKindOfFileKeepsTheFolderItWasLastChosenIn)
{
    // Points the state folder into the temporary folder, so that the test neither reads nor
    // changes what the user's own choosers have kept.
    const ScopedVariable state("XDG_STATE_HOME", Path("state").string());
    // The name holds a quote, a backslash, a tab, a control byte and a byte that is not UTF-8.
    // JSON text cannot carry these as they are, so they must survive an escape and its reversal.
    const fs::path odd = Path("a \"quoted\" \\ folder\twith\x01 \xFF bytes");
    const fs::path plain = Path("plain");
    ASSERT_TRUE(fs::create_directory(odd) && fs::create_directory(plain));
    EXPECT_EQ(LastFolder(FileKind::Frames), std::nullopt);

    EXPECT_EQ(KeepLastFolder(FileKind::Frames, odd), "");
    EXPECT_EQ(KeepLastFolder(FileKind::Firmware, plain), "");
    EXPECT_EQ(LastFolder(FileKind::Frames), odd);
    EXPECT_EQ(LastFolder(FileKind::Firmware), plain);
    EXPECT_EQ(LastFolder(FileKind::Updates), std::nullopt);
    EXPECT_EQ(LastFolder(FileKind::Pictures), std::nullopt);
    // Changing one kind rewrites the shared file, and the entry of the other kind has to come
    // through: Frames moves from the odd folder to the plain one while Firmware keeps its own.
    EXPECT_EQ(KeepLastFolder(FileKind::Frames, plain), "");
    EXPECT_EQ(LastFolder(FileKind::Frames), plain);
    EXPECT_EQ(LastFolder(FileKind::Firmware), plain);

    const fs::path kept = Path("state") / "tarvel" / "folders.json";
    // The folder made on the way is open to its owner alone, mode 0700.
    EXPECT_EQ(fs::status(Path("state") / "tarvel").permissions() & fs::perms::all, fs::perms::owner_all);
    // The kept file still names this folder. A folder that no longer exists is reported as none,
    // so a chooser is not sent to a dead path.
    fs::remove(plain);
    EXPECT_EQ(LastFolder(FileKind::Firmware), std::nullopt);
    // The first text breaks off inside a string, so it is not valid JSON. The second is valid JSON
    // but an array, not an object with one entry per kind.
    for (const std::string& damaged : {std::string("{\"frames\": \"") + plain.string(), std::string("[]")}) {
        // The first round makes the folder that was removed above. In the second it is already
        // there, so create_directory returns false and the other half of the condition holds.
        ASSERT_TRUE(fs::create_directory(plain) || fs::is_directory(plain));
        Write(kept, damaged);
        EXPECT_EQ(LastFolder(FileKind::Frames), std::nullopt) << damaged;
        // Keeping one kind again starts a whole file.
        EXPECT_EQ(KeepLastFolder(FileKind::Updates, plain), "");
        EXPECT_EQ(LastFolder(FileKind::Updates), plain);
    }
    // The name has to be free first, since mkfifo fails on one that exists.
    fs::remove(kept);
    ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0);
    EXPECT_EQ(LastFolder(FileKind::Updates), std::nullopt);  // at once: a FIFO is never opened
}

// Without a state folder nothing is kept, and the warning says why.
TEST_F(FilesTest, AFolderThatCannotBeKeptGivesItsWarning)
{
    // A regular file stands where the state folder should be. Nothing can be created below it, not
    // even by root, whom a permission bit would not hold back.
    Write(Path("file"), "");
    const ScopedVariable state("XDG_STATE_HOME", Path("file").string());
    const std::string warning = KeepLastFolder(FileKind::Frames, m_dir);
    // A search from the back that may only start at position 0 finds the text there or nowhere, so
    // this asks whether the warning begins with it. The path and the reason that follow are left
    // open.
    EXPECT_EQ(warning.rfind("the folder is not kept for the next chooser: Cannot create \"", 0), 0u) << warning;
    EXPECT_EQ(LastFolder(FileKind::Frames), std::nullopt);
}

// Feeds a pipe from its own thread while the test reads it. A pipe holds only a limited amount, so
// writing 300000 bytes and then reading them in one thread would block for good. The thread owns
// the write end and closes it, which gives the reader its end of file; the object owns the read
// end and must live as long as its path is in use.
class FilledPipe {
public:
    explicit FilledPipe(std::string bytes)
    {
        // By default SIGPIPE would end the whole test process. Ignored, it makes the write return
        // -1.
        std::signal(SIGPIPE, SIG_IGN);  // a reader that stops early ends the writer's loop instead
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        m_readEnd = ends[0];
        m_writer = std::thread([fd = ends[1], bytes = std::move(bytes)] {
            // A write to a pipe may take only part of what is offered, so the loop goes on from
            // the count already written.
            for (size_t done = 0; done < bytes.size();) {
                const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (written <= 0)
                    break;  // the reader stopped reading
                done += static_cast<size_t>(written);
            }
            ::close(fd);
        });
    }
    // The read end is closed before the join. A writer blocked on a full pipe wakes only when no
    // reader is left, so the other order would hang whenever the reader stopped early, as with
    // 300000 bytes against a cap of 1000.
    ~FilledPipe()
    {
        ::close(m_readEnd);
        m_writer.join();
    }
    // Opening this name on Linux opens the same pipe again, so code that takes only a path can
    // read it. It is valid while the read end is open.
    fs::path Path() const { return "/dev/fd/" + std::to_string(m_readEnd); }

private:
    int m_readEnd = -1;
    std::thread m_writer;
};

TEST(InputStreamTest, APipeIsReadToItsEndUpToTheCap)
{
    const std::string large(300000, 'x');  // several reads, more than one buffer growth
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t cap;
        bool accepted;
    };
    // A pipe has no size to ask for, so only reading further tells a full cap from an exceeded
    // one: 10 bytes pass a cap of 10, and 11 do not.
    const Case cases[] = {
        {"empty", "", 10, true},
        {"short", "abc", 10, true},
        {"exactly the cap", "0123456789", 10, true},
        {"one byte past the cap", "0123456789A", 10, false},
        {"far past the cap", large, 1000, false},
        {"large", large, kLargestInput, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FilledPipe pipe(c.bytes);
        const InputFile input = ReadInputFile(pipe.Path(), c.cap);
        EXPECT_EQ(input.ok(), c.accepted) << input.error;
        if (c.accepted) {
            EXPECT_EQ(std::string(input.bytes.begin(), input.bytes.end()), c.bytes);
        } else {
            EXPECT_TRUE(input.bytes.empty());
            // The message can only say "more than", because the total is not known when the
            // reading stops. A regular file over its cap is named with its exact size instead.
            EXPECT_NE(input.error.find("holds more than " + std::to_string(c.cap) + " bytes"), std::string::npos)
                << input.error;
        }
    }
}

TEST_F(FilesTest, EachPieceIsHandedOnAsItIsReadInOrder)
{
    // 614417 bytes, deliberately no multiple of a usual buffer size, so the end of the input does
    // not fall on a round boundary.
    std::string large(600 * 1024 + 17, '\0');
    // The product repeats every 256 bytes, and the quotient shifts the pattern by one for each
    // 4096-byte block: byte 0 is 0 and byte 4096 is 1. Neighbouring blocks that were swapped or
    // read twice would therefore show.
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = char(i * 131 + i / 4096);
    Write(Path("large.bin"), large);
    const FilledPipe pipe(large);
    for (const fs::path& path : {Path("large.bin"), pipe.Path()}) {
        SCOPED_TRACE(path);
        std::string pieces;
        size_t count = 0;
        // The empty third argument is the cancel check, so nothing can stop this read. The fourth
        // receives the pieces, whose bytes are copied out during the call.
        const InputFile input = ReadInputFile(path, kLargestInput, {}, [&](std::span<const uint8_t> piece) {
            pieces.append(piece.begin(), piece.end());
            ++count;
        });
        ASSERT_TRUE(input.ok()) << input.error;
        EXPECT_EQ(std::string(input.bytes.begin(), input.bytes.end()), large);
        EXPECT_EQ(pieces, large);
        // Small pieces, so that each is taken while it is still in the cache.
        EXPECT_GT(count, 2u);
    }
}

TEST(InputStreamTest, ACharacterDeviceIsReadToItsEnd)
{
    // The device reports its end at the first read. An empty input counts as a success, not as an
    // error.
    const InputFile input = ReadInputFile("/dev/null");
    EXPECT_TRUE(input.ok()) << input.error;
    EXPECT_TRUE(input.bytes.empty());
}

// The kernel's files say they hold 0 bytes until they are read.
TEST(InputStreamTest, AFileWhoseSizeIsUnknownIsReadToItsEnd)
{
    // The text of this file begins with "Name:". A reader that believed the reported size would
    // return nothing.
    const InputFile input = ReadInputFile("/proc/self/status");
    EXPECT_TRUE(input.ok()) << input.error;
    const std::string text(input.bytes.begin(), input.bytes.end());
    EXPECT_TRUE(text.starts_with("Name:")) << text;
}

TEST_F(FilesTest, AFifoThatNobodyReadsIsRefusedAtOnce)
{
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    // A blocking open for writing would wait here until some reader came, and the test would never
    // end.
    const SaveResult saved = SaveWholeFile(Path("fifo"), AsBytes("data"));
    EXPECT_TRUE(saved.notCreated);
    EXPECT_EQ(saved.error, "Cannot open \"" + Path("fifo").string() + "\": nothing reads from this FIFO");
    EXPECT_EQ(fs::status(Path("fifo")).type(), fs::file_type::fifo);
}

TEST_F(FilesTest, OutputsThatAreAnInputOrEachOtherAreNamed)
{
    Write(Path("in.bmp"), "picture");
    fs::create_hard_link(Path("in.bmp"), Path("hard.bin"));
    // The hard link shares the input's inode, the symbolic link has an inode of its own and leads
    // to the input, and the next link leads to a name that does not exist yet. Comparing path
    // strings would miss each of them.
    fs::create_symlink(Path("in.bmp"), Path("soft.bin"));
    fs::create_symlink("t.txt", Path("dangling.bin"));
    const fs::path in = Path("in.bmp");
    struct Case {
        const char* name;
        std::vector<fs::path> outputs;
        std::string error;
    };
    const std::string input = " is the same file as the input \"" + in.string() + "\"";
    // An empty error means the outputs are accepted. Devices and standard output may be named
    // twice, whereas two regular outputs may not share one file, even when neither exists yet.
    const Case cases[] = {
        {"different files", {Path("a.bin"), Path("b.txt")}, ""},
        {"the input itself", {in}, "\"" + in.string() + "\"" + input},
        {"a hard link to it", {Path("hard.bin")}, "\"" + Path("hard.bin").string() + "\"" + input},
        {"a symbolic link to it", {Path("a.bin"), Path("soft.bin")}, "\"" + Path("soft.bin").string() + "\"" + input},
        {"two outputs, one new name", {Path("x.bin"), m_dir / "." / "x.bin"},
            "\"" + Path("x.bin").string() + "\" and \"" + (m_dir / "." / "x.bin").string() + "\" are the same file"},
        {"a device twice", {"/dev/null", "/dev/null"}, ""},
        {"a dangling link to the other output", {Path("t.txt"), Path("dangling.bin")},
            "\"" + Path("t.txt").string() + "\" and \"" + Path("dangling.bin").string() + "\" are the same file"},
        {"standard output twice", {"-", "/dev/stdout"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = CheckOutputs(std::span(&in, 1), c.outputs);
        // Only the beginning is compared, so the message may go on. For an accepted case this
        // compares two empty strings and proves nothing, which is why the next check is needed.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(error.empty(), c.error.empty()) << error;
    }
}

TEST_F(FilesTest, ALinkPlantedInASharedFolderIsNotFollowed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the link another owner";
    const fs::path shared = Path("shared");
    fs::create_directory(shared);
    // World-writable with the sticky bit, like /tmp: anybody may put a link here.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    Write(Path("victim.txt"), "precious");
    fs::create_symlink(Path("victim.txt"), shared / "planted.bmp");
    // Changes the owner of the link itself, where chown would follow it to the victim. The new
    // owner is neither the user running the test nor the owner of the folder.
    ASSERT_EQ(::lchown((shared / "planted.bmp").c_str(), 65534, 65534), 0);

    const SaveResult refused = SaveWholeFile(shared / "planted.bmp", AsBytes("overwrite"));
    EXPECT_TRUE(refused.notCreated);
    EXPECT_NE(refused.error.find("symbolic link in the shared folder \"" + shared.string() + "\""), std::string::npos)
        << refused.error;
    EXPECT_EQ(Read(Path("victim.txt")), "precious");
    // Named without a folder, from inside the shared one: the message names it all the same.
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so it is changed for this one save and
    // put back before the checks.
    fs::current_path(shared);
    const SaveResult bare = SaveWholeFile("planted.bmp", AsBytes("overwrite"));
    fs::current_path(before);
    // The bare name carries no folder, so the message has to take it from the working directory,
    // which is known with its links resolved. Hence the canonical form here.
    EXPECT_NE(bare.error.find("symbolic link in the shared folder \"" + fs::canonical(shared).string() + "\""),
        std::string::npos)
        << bare.error;
    EXPECT_EQ(Read(Path("victim.txt")), "precious");

    // The user's own link there is followed, as is one whose owner owns the folder.
    ASSERT_EQ(::lchown((shared / "planted.bmp").c_str(), 0, 0), 0);
    EXPECT_TRUE(SaveWholeFile(shared / "planted.bmp", AsBytes("mine")).ok());
    EXPECT_EQ(Read(Path("victim.txt")), "mine");
}

// A folder that takes no new file (here an immutable one) cannot hold the replacement: a file there
// that this user may write is written in place, as a plain write would write it.
TEST_F(FilesTest, AFolderThatRefusesTheTemporaryGetsTheFileWrittenInPlace)
{
    fs::create_directory(Path("locked"));
    Write(Path("locked/keep.bin"), "old bytes");
    // The immutable flag on a folder stops new and removed entries even for root, while the
    // content of a file already in it can still be written.
    if (std::system(("chattr +i " + Path("locked").string() + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "chattr +i is not supported here";
    const SaveResult saved = SaveWholeFile(Path("locked/keep.bin"), AsBytes("new"));
    // The flag comes off before the result is checked, since the temporary folder could not be
    // cleared away while it is set.
    EXPECT_EQ(std::system(("chattr -i " + Path("locked").string()).c_str()), 0);
    EXPECT_TRUE(saved.ok()) << saved.error;
    EXPECT_EQ(Read(Path("locked/keep.bin")), "new");
}

}  // namespace

namespace {

// A cancel check that says stop from its `stopAt`th question on, counting the questions.
struct StopAfter {
    int stopAt;
    int asked = 0;
    CancelCheck Check()
    {
        // The lambda counts in this object, so the object must outlive the check. With a stopAt of
        // 2 the first question gets "go on", the second and any later one "stop".
        return [this](int) { return ++asked >= stopAt; };
    }
};

// Three pieces of a megabyte each: a save asks between them.
void ThreePieces(const ByteSink& write)
{
    const std::vector<uint8_t> piece(size_t{1} << 20, 'n');
    for (int k = 0; k < 3; ++k)
        write(piece);
}

TEST_F(FilesTest, AStoppedSaveLeavesTheTargetAsItWasAndNothingBeside)
{
    Write(Path("old.bin"), "old");
    Write(Path("linked.bin"), "linked");
    // The second name is what makes the save write in place: a replacement would leave it pointing
    // at the old content.
    fs::create_hard_link(Path("linked.bin"), Path("other-name.bin"));
    struct Case {
        const char* name;
        fs::path target;
        int stopAt;  // the question the check says stop at
        std::string message;
        std::string before;  // what the target holds before and after; empty: it does not exist
    };
    const Case cases[] = {
        // Stopped after the first megabyte went to the new file.
        {"a new file", Path("new.bin"), 2, "no file \"" + Path("new.bin").string() + "\" was made", ""},
        {"a file replaced", Path("old.bin"), 2, "\"" + Path("old.bin").string() + "\" is as it was", "old"},
        // Asked once, before its first byte changes: once begun it is not stopped.
        {"a file written in place", Path("linked.bin"), 1, "\"" + Path("linked.bin").string() + "\" is as it was",
            "linked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> entries = Entries();
        StopAfter stop{c.stopAt};
        const SaveResult saved = SaveWholeFile(c.target, ThreePieces, stop.Check());
        EXPECT_TRUE(saved.stopped);
        EXPECT_FALSE(saved.ok());
        EXPECT_EQ(saved.error, c.message);
        // The save ends at the first "stop" and does not ask again.
        EXPECT_EQ(stop.asked, c.stopAt);
        EXPECT_EQ(Entries(), entries);
        EXPECT_EQ(fs::exists(c.target), !c.before.empty());
        // Compared as a bool, because a failed equality check would print megabytes. For the new
        // file, reading a missing name has to give empty text.
        EXPECT_TRUE(Read(c.target) == c.before) << Read(c.target).size() << " bytes";
    }
    // The other name shares the inode, so it would show a write that had begun.
    EXPECT_EQ(Read(Path("other-name.bin")), "linked");
}

TEST_F(FilesTest, NoNameShowsTheNewFileBeforeItIsWhole)
{
    // A process killed half-way, by a second signal or anything else, leaves nothing behind.
    Write(Path("target.bin"), "old");
    const std::vector<std::string> before = Entries();
    std::vector<std::string> during;
    const SaveResult saved = SaveWholeFile(Path("target.bin"), [&](const ByteSink& write) {
        write(AsBytes("new"));
        // Listed between the two writes, when the new content is half there. The check below
        // expects no additional name at all, not even that of a temporary.
        during = Entries();
        write(AsBytes(" bytes"));
    });
    ASSERT_TRUE(saved.ok()) << saved.error;
    EXPECT_EQ(during, before);
    EXPECT_EQ(Entries(), before);
    EXPECT_EQ(Read(Path("target.bin")), "new bytes");
}

TEST_F(FilesTest, AFifoWithoutAWriterIsWaitedOnUntilOneComesOrTheCheckSaysStop)
{
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    // Nobody opens the other end, so the reader keeps asking while it waits: twice it is told to
    // go on, the third time to stop.
    StopAfter stop{3};
    const InputFile stopped = ReadInputFile(Path("fifo"), kLargestInput, stop.Check());
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.error, "\"" + Path("fifo").string() + "\" was not read to its end.");
    EXPECT_TRUE(stopped.bytes.empty());
    EXPECT_EQ(stop.asked, 3);

    // A writer that comes while the reader waits: its bytes, up to its end.
    std::thread writer([path = Path("fifo")] { std::ofstream(path, std::ios::binary) << "abc"; });
    // This check never says stop, so only the writer's arrival and close can end the wait.
    const InputFile read = ReadInputFile(Path("fifo"), kLargestInput, [](int) { return false; });
    writer.join();
    EXPECT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), "abc");
}

TEST_F(FilesTest, AFrameFileGivesItsFirstFrameAndNothingMore)
{
    // A sparse file far larger than memory: only its first frame is read.
    {
        std::ofstream(Path("huge.bin"), std::ios::binary) << "frame";
    }
    // Grows the file to 1 TiB with a hole that takes no disk space and reads as zeros.
    fs::resize_file(Path("huge.bin"), uint64_t{1} << 40);
    const InputFile huge = ReadFrameFile(Path("huge.bin"));
    ASSERT_TRUE(huge.ok()) << huge.error;
    ASSERT_EQ(huge.bytes.size(), kFrameBytes);
    // The sixth byte is the first of the hole. The explicit length keeps that NUL in the expected
    // string.
    EXPECT_EQ(std::string(huge.bytes.begin(), huge.bytes.begin() + 6), std::string("frame\0", 6));

    // A pipe cannot be measured beforehand. The bytes after the first frame are no error; they are
    // left out of the result.
    const FilledPipe pipe(std::string(kFrameBytes, 'p') + "more");
    const InputFile streamed = ReadFrameFile(pipe.Path());
    ASSERT_TRUE(streamed.ok()) << streamed.error;
    EXPECT_EQ(streamed.bytes, std::vector<uint8_t>(kFrameBytes, 'p'));

    Write(Path("short.bin"), std::string(kFrameBytes - 1, 's'));
    const InputFile shorter = ReadFrameFile(Path("short.bin"));
    EXPECT_TRUE(shorter.bytes.empty());
    // One byte short is refused. The text comes from the shared length check, so this expects the
    // path followed by the same wording.
    EXPECT_EQ(shorter.error, "\"" + Path("short.bin").string() + "\": " + *CheckFrameLength(kFrameBytes - 1));
}

}  // namespace

namespace {

// A small file system of the test's own, in a mount namespace of this process alone.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& at)
        : m_at(at)
    {
        fs::create_directory(at);
        // The order matters: a mount namespace of its own first, then private propagation for
        // every mount in it, and only then the new file system, which would otherwise show outside
        // the test. The first step that fails ends the chain and leaves mounted() false.
        m_mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && ::mount("tarvel-test", at.c_str(), "tmpfs", 0, "size=256k") == 0;
    }
    ~SmallDisk()
    {
        // Without a successful mount there is nothing of the test's own to take down. The
        // detaching form works even if a file on the disk is still open.
        if (m_mounted)
            ::umount2(m_at.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }

private:
    fs::path m_at;
    bool m_mounted = false;
};

TEST_F(FilesTest, AFileWrittenInPlaceIsNotTouchedWhenTheDiskCannotHoldItsNewBytes)
{
    const SmallDisk disk(Path("disk"));
    if (!disk.mounted())
        GTEST_SKIP() << "needs the right to mount a file system of its own";
    const std::string old(16 * 1024, 'o');
    Write(Path("disk/one.bin"), old);
    // Two names for one inode make the save write in place, where no finished copy exists to fall
    // back on.
    fs::create_hard_link(Path("disk/one.bin"), Path("disk/two.bin"));

    const std::string larger(1 << 20, 'n');  // four times what the disk holds
    const SaveResult saved = SaveWholeFile(Path("disk/one.bin"), AsBytes(larger));
    EXPECT_EQ(saved.error, "Cannot write \"" + Path("disk/one.bin").string() + "\": No space left on device");
    // Read through the second name: the lack of space was found before a byte of the old content
    // changed.
    EXPECT_TRUE(Read(Path("disk/two.bin")) == old);

    // What fits is written through the inode: both names show it.
    const SaveResult fits = SaveWholeFile(Path("disk/one.bin"), AsBytes("new"));
    EXPECT_TRUE(fits.ok()) << fits.error;
    // Three bytes replace 16 KiB and nothing follows them, so the file was also cut to its new
    // length.
    EXPECT_EQ(Read(Path("disk/two.bin")), "new");
}

}  // namespace
