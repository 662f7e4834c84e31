// SPDX-License-Identifier: Apache-2.0
#pragma once
// A fresh folder, without Qt, removed with all it holds when it goes; and a test fixture with one
// per test and whole-file reads and writes of bytes in it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdlib.h>
#include <string>

class TempFolder {
public:
    TempFolder()
    {
        char name[] = "/tmp/tarvel-test-XXXXXX";
        if (::mkdtemp(name))
            m_path = name;
        EXPECT_FALSE(m_path.empty()) << "cannot make a folder under /tmp";
    }
    ~TempFolder()
    {
        if (!m_path.empty())
            std::filesystem::remove_all(m_path);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

class TempFolderTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_folder.emplace();
        m_dir = m_folder->path();
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { m_folder.reset(); }

    std::filesystem::path Path(const std::string& name) const { return m_dir / name; }

    static void Write(const std::filesystem::path& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    static std::string Read(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path m_dir;

private:
    std::optional<TempFolder> m_folder;
};
