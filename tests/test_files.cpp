// SPDX-License-Identifier: Apache-2.0
// Reading inputs and the one safe save, without a dialog.

#include "files/FileName.h"
#include "files/InputFile.h"
#include "files/SafeSave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class FilesTest : public testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/tarvel-files-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_dir = name;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path Path(const std::string& name) const { return m_dir / name; }

    static void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    static std::string Read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path m_dir;
};

TEST(FileNameTest, BytesThatAreNotUtf8ShowEscaped)
{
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
    Write(Path("data.bin"), std::string("\x00\x01\x02", 3));
    fs::create_directory(Path("folder"));
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    };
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
    const InputFile tooLong = ReadInputFile(Path("data.bin"), 2);
    EXPECT_EQ(tooLong.error, "\"" + Path("data.bin").string() + "\" holds 3 bytes; no more than 2 bytes can be used.");
    EXPECT_TRUE(tooLong.bytes.empty());
}

TEST_F(FilesTest, AReplacedFileKeepsItsPermissionsAndALinkStaysALink)
{
    Write(Path("target.txt"), "old");
    ASSERT_EQ(::chmod(Path("target.txt").c_str(), 0640), 0);
    fs::create_symlink("target.txt", Path("link.txt"));

    const std::string text = "new contents";
    ASSERT_TRUE(SaveWholeFile(Path("link.txt"), AsBytes(text)).ok());
    EXPECT_TRUE(fs::is_symlink(Path("link.txt")));
    EXPECT_EQ(Read(Path("target.txt")), text);
    EXPECT_EQ(fs::status(Path("target.txt")).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"link.txt", "target.txt"}));
}

TEST_F(FilesTest, ANewFileTakesTheUmask)
{
    const mode_t before = ::umask(027);
    const SaveResult saved = SaveWholeFile(Path("new.bin"), AsBytes("x"));
    ::umask(before);
    ASSERT_TRUE(saved.ok()) << saved.error;
    EXPECT_EQ(fs::status(Path("new.bin")).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(FilesTest, ADeviceIsWrittenInPlaceAndAFolderIsNoFile)
{
    const SaveResult full = SaveWholeFile("/dev/full", AsBytes("data"));
    EXPECT_FALSE(full.notCreated);
    EXPECT_EQ(full.error, "Cannot write \"/dev/full\": No space left on device");
    struct stat info { };
    ASSERT_EQ(::stat("/dev/full", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));

    fs::create_directory(Path("folder"));
    const SaveResult folder = SaveWholeFile(Path("folder"), AsBytes("data"));
    EXPECT_TRUE(folder.notCreated);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"folder"}));
}

}  // namespace
