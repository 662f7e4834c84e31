// SPDX-License-Identifier: Apache-2.0
// What `cmake --install` puts under a prefix, and the udev rule it carries.
#include "support/QtFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

// Compared with the whole line of the rules file, so any change to the rule there has to be made
// here as well. The uaccess tag gives access to the user at the seat; mode and group serve those
// who are not.
const QString kRule = QStringLiteral(
    R"(SUBSYSTEM=="usb", ATTR{idVendor}=="4711", ATTR{idProduct}=="2221", TAG+="uaccess", MODE="0660", GROUP="plugdev")");

// An unreadable file gives an empty array, the same as an empty file.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs a program to its end; its exit code, or -1 when it did not start or end.
int RunToEnd(const QString& program, const QStringList& arguments, QString* output = nullptr)
{
    // Both channels are merged before the start, so that output holds the error messages as well.
    // There is no time limit on the wait, and output is left untouched when -1 is returned.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return process.exitCode();
}

// Runs a real install into a folder of its own for each test, so the tests look at what was
// installed and not at the build tree.
class InstallTest : public testing::Test {
protected:
    // A failed assertion here makes gtest skip the test body, and the output of cmake is then
    // printed with the failure.
    void SetUp() override
    {
        ASSERT_TRUE(!m_prefix.path().empty());
        QString output;
        ASSERT_EQ(RunToEnd(QStringLiteral(TARVEL_CMAKE),
                      {QStringLiteral("--install"), QStringLiteral(TARVEL_BUILD_DIR), QStringLiteral("--prefix"),
                          FolderPath(m_prefix)},
                      &output),
            0)
            << output.toStdString();
    }

    QString Installed(const QString& relative) const { return FolderPath(m_prefix, relative); }

private:
    TempFolder m_prefix;
};

// Asks the programs in the build tree, so it needs no installation and no fixture.
TEST(VersionTest, BothProgramsTellTheirVersionWithCapitalV)
{
    const std::pair<QString, QString> programs[] = {
        {QStringLiteral(TARVEL_BUILD_DIR "/app/Tarvel"), QStringLiteral("Tarvel 1.0.0.1\n")},
        {QStringLiteral(TARVEL_BUILD_DIR "/cli/tarvel-cli"), QStringLiteral("tarvel-cli 1.0.0.1\n")},
    };
    for (const auto& [program, version] : programs) {
        for (const char* option : {"-V", "--version"}) {
            SCOPED_TRACE(program.toStdString() + " " + option);
            QString output;
            EXPECT_EQ(RunToEnd(program, {QLatin1String(option)}, &output), 0);
            // Qt may warn on stderr first (no XDG_RUNTIME_DIR).
            EXPECT_TRUE(output.endsWith(version)) << output.toStdString();
        }
    }
}

TEST_F(InstallTest, ProgramDesktopEntryIconsAndUdevRuleLandInTheirPlaces)
{
    const QFileInfo program(Installed(QStringLiteral("bin/Tarvel")));
    EXPECT_TRUE(program.isFile());
    EXPECT_TRUE(program.isExecutable());

    const QString desktop = Installed(QStringLiteral("share/applications/org.tarvel.Tarvel.desktop"));
    ASSERT_TRUE(QFileInfo(desktop).isFile());
    // A desktop entry has the layout of an INI file, groups with key=value lines, so QSettings can
    // read it; beginGroup makes the keys below relative to its one main group.
    QSettings entry(desktop, QSettings::IniFormat);
    entry.beginGroup(QStringLiteral("Desktop Entry"));
    const std::pair<const char*, QString> keys[] = {
        {"Type", QStringLiteral("Application")},
        {"Name", QStringLiteral("Tarvel")},
        {"Exec", QStringLiteral("Tarvel")},
        {"Icon", QStringLiteral("org.tarvel.Tarvel")},
        {"Terminal", QStringLiteral("false")},
        {"StartupWMClass", QStringLiteral("Tarvel")},
    };
    // The Icon value carries no folder or ending: it has to equal the base name of the icon files
    // checked below, or the desktop finds no icon.
    for (const auto& [key, value] : keys)
        EXPECT_EQ(entry.value(QString::fromLatin1(key)).toString(), value) << key;
    EXPECT_FALSE(entry.value(QStringLiteral("Comment")).toString().isEmpty());
    EXPECT_TRUE(entry.value(QStringLiteral("Categories")).toString().contains(QStringLiteral("Utility")));

    for (const int size : {16, 32}) {
        SCOPED_TRACE(size);
        const QImage icon(Installed(QStringLiteral("share/icons/hicolor/%1x%1/apps/org.tarvel.Tarvel.png").arg(size)));
        // Covers a missing or broken file too, since an image that fails to load has size 0 x 0.
        EXPECT_EQ(icon.size(), QSize(size, size));
    }
    EXPECT_TRUE(
        ReadAll(Installed(QStringLiteral("share/icons/hicolor/scalable/apps/org.tarvel.Tarvel.svg"))).contains("<svg"));

    // udev reads rules files in the order of their names, and systemd acts on the uaccess tag in
    // 73-seat-late.rules, so the number in front has to stay below 73.
    EXPECT_EQ(ReadAll(Installed(QStringLiteral("lib/udev/rules.d/60-tarvel.rules"))),
        ReadAll(QStringLiteral(TARVEL_SOURCE_DIR "/res/60-tarvel.rules")));
}

// The catalogues land where the installed programs look for them: the installed tarvel-cli
// speaks Chinese when asked. C.UTF-8 is built into the C library, and gettext heeds LANGUAGE in
// it, so no locale of the machine's is needed.
TEST_F(InstallTest, InstalledCliFindsItsCatalogues)
{
    for (const char* language : {"en", "zh_CN"})
        EXPECT_TRUE(
            QFileInfo(Installed(QStringLiteral("share/locale/%1/LC_MESSAGES/tarvel.mo").arg(QLatin1String(language))))
                .isFile())
            << language;
    const struct {
        const char* language;
        QString usage;
    } cases[] = {
        {"zh_CN", QStringLiteral("用法：tarvel-cli 命令 [参数]\n")},
        {"en", QStringLiteral("Usage: tarvel-cli COMMAND [ARGUMENTS]\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        // Started by hand and not through RunToEnd, which takes no environment and would mix
        // warnings from stderr into the text.
        QProcess cli;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // LC_ALL outranks LANG and the other LC_ variables, so the locale of whoever runs the test
        // has no say.
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        environment.insert(QStringLiteral("LANGUAGE"), QLatin1String(c.language));
        cli.setProcessEnvironment(environment);
        cli.start(Installed(QStringLiteral("bin/tarvel-cli")), {QStringLiteral("--help")});
        ASSERT_TRUE(cli.waitForFinished(-1));
        // The usage line must come first in the output; the rest of the help is left open.
        EXPECT_TRUE(QString::fromUtf8(cli.readAllStandardOutput()).startsWith(c.usage));
    }
}

TEST_F(InstallTest, DesktopEntryValidates)
{
    // Empty when the tool is not on the PATH; the test is then skipped, not failed.
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty())
        GTEST_SKIP() << "desktop-file-validate is not installed (Debian: desktop-file-utils)";
    QString output;
    EXPECT_EQ(
        RunToEnd(validator, {Installed(QStringLiteral("share/applications/org.tarvel.Tarvel.desktop"))}, &output), 0)
        << output.toStdString();
    EXPECT_TRUE(output.trimmed().isEmpty()) << output.toStdString();  // not even a hint
}

TEST(UdevRuleTest, OneRuleGrantingTheSeatUserAccessAndSayingHowToInstallIt)
{
    // Dropping empty parts also removes the piece after the final newline, so the last entry is
    // the last line with text.
    const QStringList lines = QString::fromUtf8(ReadAll(QStringLiteral(TARVEL_SOURCE_DIR "/res/60-tarvel.rules")))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Guards first() and last() below, which must not be called on an empty list, and catches a
    // rules file that could not be read.
    ASSERT_FALSE(lines.isEmpty());
    QStringList rules;
    for (const QString& line : lines)
        if (!line.startsWith(QLatin1Char('#')))
            rules << line;
    // Every line that is not a comment counts as a rule, so a second rule fails here just as a
    // changed one does.
    EXPECT_EQ(rules, QStringList{kRule});
    EXPECT_TRUE(lines.first().startsWith(QLatin1Char('#')));
    EXPECT_TRUE(lines.last() == kRule) << "the comment comes first";
    const QString text = lines.join(QLatin1Char('\n'));
    // The comment at the top has to tell both steps of a manual installation: where the file goes
    // and how udev is made to read it.
    EXPECT_TRUE(text.contains(QStringLiteral("/etc/udev/rules.d/")));
    EXPECT_TRUE(text.contains(QStringLiteral("udevadm control --reload")));
}

}  // namespace
