// SPDX-License-Identifier: Apache-2.0
// The window in each language: the C locale's texts byte for byte as they always were, and the
// English and Chinese catalogues where their locales are chosen. The locales are made with
// localedef into a folder of the test's own, so no test depends on the machine's locales.

#include "dialog/AboutDlg.h"
#include "dialog/Language.h"
#include "support/BmpBuilder.h"
#include "support/CommandFixture.h"
#include "support/QtFolder.h"

#include <QPushButton>

#include <cstdlib>

namespace {

struct LanguageCase {
    const char* locale;  // LANG
    const char* windowLanguage;  // Tarvel --lang, or "" to follow LANG
    QString caption;
    QString programButton;
    QString opened;  // 1003 after the splicer opened
    QString sent;  // 1005 after the update
    QString noSplicer;  // the box of an update without a splicer
    QString wrongFormat;  // 1007's box for an 8-bit picture
    QString aboutCaption;
    QString aboutButton;
    QString notOpened;  // the status before any command
};

const QString kChineseFormat = QStringLiteral(" 图片格式错误，请重新选择！");

const LanguageCase kCases[] = {
    {"C", "", QStringLiteral("Fusion Splicer Update Tool "), QStringLiteral("Program Update"),
        QStringLiteral("Success opening device!"), QStringLiteral("Close Device Success! "),
        QStringLiteral("ERROR opening device!"), kChineseFormat, QStringLiteral("关于 Tarvel"), QStringLiteral("确定"),
        QStringLiteral("设备未打开!")},
    {"en_US.UTF-8", "", QStringLiteral("Fusion Splicer Update Tool "), QStringLiteral("Program Update"),
        QStringLiteral("Success opening device!"), QStringLiteral("Close Device Success! "),
        QStringLiteral("ERROR opening device!"), QStringLiteral(" Wrong picture format, please choose another one!"),
        QStringLiteral("About Tarvel"), QStringLiteral("OK"), QStringLiteral("Device not opened!")},
    {"zh_CN.UTF-8", "", QStringLiteral("熔接机升级工具 "), QStringLiteral("程序升级"), QStringLiteral("成功打开设备!"),
        QStringLiteral("关闭设备成功! "), QStringLiteral("打开设备出错!"), kChineseFormat,
        QStringLiteral("关于 Tarvel"), QStringLiteral("确定"), QStringLiteral("设备未打开!")},
    // --lang over the locale: C over Chinese, Chinese over C, English over Chinese.
    {"zh_CN.UTF-8", "C", QStringLiteral("Fusion Splicer Update Tool "), QStringLiteral("Program Update"),
        QStringLiteral("Success opening device!"), QStringLiteral("Close Device Success! "),
        QStringLiteral("ERROR opening device!"), kChineseFormat, QStringLiteral("关于 Tarvel"), QStringLiteral("确定"),
        QStringLiteral("设备未打开!")},
    {"C", "zh_CN", QStringLiteral("熔接机升级工具 "), QStringLiteral("程序升级"), QStringLiteral("成功打开设备!"),
        QStringLiteral("关闭设备成功! "), QStringLiteral("打开设备出错!"), kChineseFormat,
        QStringLiteral("关于 Tarvel"), QStringLiteral("确定"), QStringLiteral("设备未打开!")},
    {"zh_CN.UTF-8", "en", QStringLiteral("Fusion Splicer Update Tool "), QStringLiteral("Program Update"),
        QStringLiteral("Success opening device!"), QStringLiteral("Close Device Success! "),
        QStringLiteral("ERROR opening device!"), QStringLiteral(" Wrong picture format, please choose another one!"),
        QStringLiteral("About Tarvel"), QStringLiteral("OK"), QStringLiteral("Device not opened!")},
};

}  // namespace

class LanguageTest : public CommandFixture {
protected:
    static void SetUpTestSuite()
    {
        static TempFolder locales;
        ASSERT_TRUE(!locales.path().empty());
        for (const char* locale : {"en_US", "zh_CN", "C"}) {
            const QString command = QStringLiteral("localedef -i %1 -f UTF-8 '%2/%1.UTF-8' >/dev/null 2>&1")
                                        .arg(QLatin1String(locale), FolderPath(locales));
            ASSERT_EQ(std::system(command.toUtf8().constData()), 0) << qPrintable(command);
        }
        ::setenv("LOCPATH", FolderPath(locales).toUtf8().constData(), 1);
    }

    void TearDown() override
    {
        UseLocale("C", "");
        CommandFixture::TearDown();
    }

    // What Tarvel's main does with the environment and --lang, then a fresh window.
    void UseLocale(const char* locale, const char* windowLanguage)
    {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"})
            ::unsetenv(name);
        ::setenv("LANG", locale, 1);
        ApplyWindowLanguage(QString());
        if (*windowLanguage)
            ApplyWindowLanguage(QString::fromLatin1(windowLanguage));
        auto scripted = std::make_unique<ScriptedPrompts>();
        prompts = scripted.get();
        dlg = std::make_unique<CTarvelDlg>(nullptr, std::move(scripted));
    }
};

TEST_F(LanguageTest, TheWindowSpeaksTheChosenLanguage)
{
    for (const LanguageCase& c : kCases) {
        SCOPED_TRACE(std::string(c.locale) + " --lang " + c.windowLanguage);
        UseLocale(c.locale, c.windowLanguage);
        EXPECT_EQ(g_strStatus, c.notOpened);
        EXPECT_EQ(dlg->windowTitle(), c.caption);
        EXPECT_EQ(dlg->findChild<QPushButton*>(QStringLiteral("control1006"))->text(), c.programButton);

        sim::Reset();
        Run(1006, {WriteFile(QStringLiteral("program.bin"), std::string(200, 'p'))});
        EXPECT_TRUE(dlg->GetDlgItemText(1003).startsWith(c.opened + QLatin1Char('\r')));
        EXPECT_EQ(dlg->GetDlgItemText(1005), c.sent);

        sim::Splicer().busses.clear();
        prompts->boxes.clear();
        dlg->OnCommand(1006);
        EXPECT_EQ(prompts->BoxTexts(), std::vector<QString>{c.noSplicer});

        prompts->boxes.clear();
        const std::vector<uint8_t> eightBit
            = Bmp(16, 4).BitCount(8).SizeImage(64).OffBits(54 + 1024).Pixels(std::vector<uint8_t>(64, 7)).Bytes();
        Run(1007, {WriteFile(QStringLiteral("eight.bmp"), eightBit)});
        EXPECT_EQ(prompts->BoxTexts(), std::vector<QString>{c.wrongFormat});

        CAboutDlg about(dlg.get());
        EXPECT_EQ(about.windowTitle(), c.aboutCaption);
        EXPECT_EQ(about.findChild<QPushButton*>(QStringLiteral("control1"))->text(), c.aboutButton);
    }
}

// The update's lines are byte for byte the texts they always were in the C locale, and the
// Chinese catalogue turns every one of them, numbers kept.
TEST_F(LanguageTest, UpdateStatusTextsInCAndChinese)
{
    const struct {
        const char* locale;
        QString sizeLine;
        QString blockLine;
    } cases[] = {
        {"C", QStringLiteral("file size  is 0 Kbyte !\r"), QStringLiteral("transfer block number is 4 blocks! \r")},
        {"zh_CN.UTF-8", QStringLiteral("文件大小  0 K字节 !\r"), QStringLiteral("传输块数 4 块! \r")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        UseLocale(c.locale, "");
        sim::Reset();
        const QString path = WriteFile(QStringLiteral("program.bin"), std::string(200, 'p'));
        Run(1006, {path});
        const QStringList lines = dlg->GetDlgItemText(1003).split(QLatin1Char('\r'));
        ASSERT_GE(lines.size(), 4);
        EXPECT_EQ(lines[1], path);
        EXPECT_EQ(lines[2] + QLatin1Char('\r'), c.sizeLine);
        EXPECT_EQ(lines[4] + QLatin1Char('\r'), c.blockLine);
    }
}
