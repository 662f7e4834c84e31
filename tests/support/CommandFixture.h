// SPDX-License-Identifier: Apache-2.0
#pragma once
// A dialog fixture for commands that read and write files: a fresh temporary folder, files made
// in code, and commands run with scripted chooser answers.

#include "support/DialogFixture.h"
#include "support/FileSizeLimit.h"
#include "support/QtFolder.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

class CommandFixture : public DialogFixture {
protected:
    void SetUp() override
    {
        DialogFixture::SetUp();
        ASSERT_TRUE(!m_dir.path().empty());
    }

    QString Path(const QString& name) const { return FolderPath(m_dir, name); }

    QString WriteFile(const QString& name, std::span<const uint8_t> bytes) const
    {
        QFile file(Path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        return file.fileName();
    }
    QString WriteFile(const QString& name, std::string_view text) const
    {
        return WriteFile(name, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }

    // The file's bytes; nullopt when it cannot be read.
    static std::optional<std::string> ReadFile(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return file.readAll().toStdString();
    }

    // The file's bytes; empty when it cannot be read.
    static std::vector<uint8_t> ReadBytes(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = file.readAll();
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }

    QString Folder() const { return FolderPath(m_dir); }

    static std::string Text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

    // Every file in the folder, hidden ones (temporaries) included.
    QStringList Entries() const
    {
        return QDir(FolderPath(m_dir)).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }

    void Run(int command, std::initializer_list<std::optional<QString>> answers)
    {
        for (const auto& answer : answers)
            prompts->answers.push_back(answer);
        dlg->OnCommand(command);
        EXPECT_TRUE(prompts->answers.empty()) << "a chooser the test answered did not appear";
        prompts->answers.clear();
    }

    void SetLabel(const QString& label) { dlg->findChild<QLineEdit*>(QStringLiteral("control1016"))->setText(label); }

private:
    TempFolder m_dir;
};
