// SPDX-License-Identifier: Apache-2.0
// The window, tarvel-cli and Tarvel --help in each language: the C locale's texts byte for byte
// as they always were, and the English and Chinese catalogues where their locales are chosen. The
// locales are made with localedef into a folder of the build's own, so no test depends on the
// machine's locales.

#include "dialog/AboutDlg.h"
#include "dialog/HistoryWindow.h"
#include "dialog/Language.h"
#include "support/BmpBuilder.h"
#include "support/CliRunner.h"
#include "support/CommandFixture.h"
#include "support/HistoryJobs.h"
#include "support/QtFolder.h"
#include "support/ScopedVariable.h"
#include "usb/JobCause.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QUtf8StringView>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iconv.h>
#include <map>
#include <utility>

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
    QString updateChooser;  // the title of Program Update's chooser
};

const QString kChineseFormat = QStringLiteral(" 图片格式错误，请重新选择！");

const LanguageCase kCases[] = {
    {"C", "", QStringLiteral("Fusion Splicer Update Tool "), QStringLiteral("Program Update"),
        QStringLiteral("Success opening device!"), QStringLiteral("Close Device Success! "),
        QStringLiteral("ERROR opening device!"), kChineseFormat, QStringLiteral("关于 Tarvel"), QStringLiteral("确定"),
        QStringLiteral("设备未打开!"), QStringLiteral("Program update for 001:002")},
    {"en_US.UTF-8", "", QStringLiteral("Fusion Splicer Update Tool "), QStringLiteral("Program Update"),
        QStringLiteral("Success opening device!"), QStringLiteral("Close Device Success! "),
        QStringLiteral("ERROR opening device!"), QStringLiteral(" Wrong picture format, please choose another one!"),
        QStringLiteral("About Tarvel"), QStringLiteral("OK"), QStringLiteral("Device not opened!"),
        QStringLiteral("Program update for 001:002")},
    {"zh_CN.UTF-8", "", QStringLiteral("熔接机升级工具 "), QStringLiteral("程序升级"), QStringLiteral("成功打开设备!"),
        QStringLiteral("关闭设备成功! "), QStringLiteral("打开设备出错!"), kChineseFormat,
        QStringLiteral("关于 Tarvel"), QStringLiteral("确定"), QStringLiteral("设备未打开!"),
        QStringLiteral("001:002 的程序升级")},
    // --lang over the locale: C over Chinese, Chinese over C, English over Chinese.
    {"zh_CN.UTF-8", "C", QStringLiteral("Fusion Splicer Update Tool "), QStringLiteral("Program Update"),
        QStringLiteral("Success opening device!"), QStringLiteral("Close Device Success! "),
        QStringLiteral("ERROR opening device!"), kChineseFormat, QStringLiteral("关于 Tarvel"), QStringLiteral("确定"),
        QStringLiteral("设备未打开!"), QStringLiteral("Program update for 001:002")},
    {"C", "zh_CN", QStringLiteral("熔接机升级工具 "), QStringLiteral("程序升级"), QStringLiteral("成功打开设备!"),
        QStringLiteral("关闭设备成功! "), QStringLiteral("打开设备出错!"), kChineseFormat,
        QStringLiteral("关于 Tarvel"), QStringLiteral("确定"), QStringLiteral("设备未打开!"),
        QStringLiteral("001:002 的程序升级")},
    {"zh_CN.UTF-8", "en", QStringLiteral("Fusion Splicer Update Tool "), QStringLiteral("Program Update"),
        QStringLiteral("Success opening device!"), QStringLiteral("Close Device Success! "),
        QStringLiteral("ERROR opening device!"), QStringLiteral(" Wrong picture format, please choose another one!"),
        QStringLiteral("About Tarvel"), QStringLiteral("OK"), QStringLiteral("Device not opened!"),
        QStringLiteral("Program update for 001:002")},
};

}  // namespace

class LanguageTest : public CommandFixture {
protected:
    // CTest makes the locales once for every case (its fixture "locales"); a test program run by
    // hand makes what is missing.
    static void SetUpTestSuite()
    {
        const std::string command = "sh '" TARVEL_SOURCE_DIR "/tests/make_locales.sh' '" TARVEL_TEST_LOCALES "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        ::setenv("LOCPATH", TARVEL_TEST_LOCALES, 1);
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
        ASSERT_EQ(prompts->choosers.size(), 1u);
        EXPECT_EQ(prompts->choosers[0].title, c.updateChooser);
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
        // Every text of the box whole: the English note is longer than the template's line.
        for (const char* name : {"staticVersion", "staticNote"}) {
            const QLabel* text = about.findChild<QLabel*>(QLatin1String(name));
            ASSERT_NE(text, nullptr) << name;
            const bool fits = text->fontMetrics().horizontalAdvance(text->text()) <= text->width()
                || (text->wordWrap() && text->heightForWidth(text->width()) <= text->height());
            EXPECT_TRUE(fits) << name << ": " << text->text().toStdString();
            EXPECT_TRUE(about.rect().contains(text->geometry())) << name;
        }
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

namespace {

// What tarvel-cli and Tarvel say in one locale. The C locale's texts are as they always were; an
// English locale's are the same bytes, but for the Chinese ones, which it translates.
struct CliLanguageCase {
    const char* locale;  // LC_ALL
    QString usage;  // how --help begins
    QString updated;  // on stderr, after the checksum line, for an update that went through
    QString failedUpdate;  // the message of an update whose write failed
    QString outcomes;  // how the outcome line after each begins, done then failed, "|" between
    QString noSplicer;  // an update without a splicer
    QString wrongFormat;  // convert-bmp of an 8-bit BMP
    QString missingFile;  // how an update of a missing file begins
    QString windowHelp;  // the description in Tarvel --help
    QString writeError;  // how the message of --version onto a full device begins
};

const QString kCUpdated = QStringLiteral("Success opening device!\nupdate.bin\nfile size  is 2 Kbyte !\n\n"
                                         "transfer block number is 47 blocks! \n\n total number is 3000\n"
                                         " Data transmission completion !\nClose Device Success! \n");
const QString kCOutcomes = QStringLiteral("Done: program update, 2 KiB (47 blocks|Failed at block 2 of 47 (2 %): ");
const QString kCNoSplicer
    = QStringLiteral("tarvel-cli: ERROR opening device!\nno splicer found: check the cable and `lsusb`\n");

const CliLanguageCase kCliCases[] = {
    {"C", QStringLiteral("Usage: tarvel-cli COMMAND [ARGUMENTS]\n"), kCUpdated,
        QStringLiteral("tarvel-cli: error writing\n"), kCOutcomes, kCNoSplicer,
        QStringLiteral("tarvel-cli: \"eight.bmp\": 图片格式错误，请重新选择！\n"),
        QStringLiteral("tarvel-cli: Cannot open \"missing.bin\": "),
        QStringLiteral("Updates a fusion splicer over USB."), QStringLiteral("tarvel-cli: write error: ")},
    {"en_US.UTF-8", QStringLiteral("Usage: tarvel-cli COMMAND [ARGUMENTS]\n"), kCUpdated,
        QStringLiteral("tarvel-cli: error writing\n"), kCOutcomes, kCNoSplicer,
        QStringLiteral("tarvel-cli: \"eight.bmp\": Wrong picture format, please choose another one!\n"),
        QStringLiteral("tarvel-cli: Cannot open \"missing.bin\": "),
        QStringLiteral("Updates a fusion splicer over USB."), QStringLiteral("tarvel-cli: write error: ")},
    {"zh_CN.UTF-8", QStringLiteral("用法：tarvel-cli 命令 [参数]\n"),
        QStringLiteral("成功打开设备!\nupdate.bin\n文件大小  2 K字节 !\n\n传输块数 47 块! \n\n 总字节数 3000\n"
                       " 数据传输完成 !\n关闭设备成功! \n"),
        QStringLiteral("tarvel-cli: 写入出错\n"),
        QStringLiteral("完成：程序升级，2 KiB（47 块|在第 2 块（共 47 块，2 %）失败："),
        QStringLiteral("tarvel-cli: 打开设备出错!\n未找到熔接机：请检查电缆和 `lsusb`\n"),
        QStringLiteral("tarvel-cli: \"eight.bmp\": 图片格式错误，请重新选择！\n"),
        QStringLiteral("tarvel-cli: 无法打开“missing.bin”："), QStringLiteral("通过 USB 升级熔接机。"),
        QStringLiteral("tarvel-cli: 写入出错：")},
};

// Sentences of Tarvel's own that a Chinese reader must never meet, one from each kind of text.
const QString kEnglishTellTales[] = {QStringLiteral("Usage: tarvel-cli"), QStringLiteral("Exit status"),
    QStringLiteral("send FILE to the splicer"), QStringLiteral("Sends FILE as an update stream"),
    QStringLiteral("Success opening device"), QStringLiteral("Close Device"), QStringLiteral("error writing"),
    QStringLiteral("ERROR opening device"), QStringLiteral("no splicer found"), QStringLiteral("Wrong picture format"),
    QStringLiteral("bmp size is"), QStringLiteral("Cannot open"), QStringLiteral("Updates a fusion splicer"),
    QStringLiteral("Displays version information")};

// The end of `text` from its last line that begins with `start` (a message and its cause lines).
QString FromLastLine(const QString& text, const QString& start)
{
    const qsizetype at = text.lastIndexOf(QLatin1Char('\n') + start);
    return at < 0 ? (text.startsWith(start) ? text : QString()) : text.mid(at + 1);
}

}  // namespace

// tarvel-cli against the simulated splicer in each locale: its messages, its help and the file
// errors follow the locale, while the checksum line, the command and option names and the
// history's record stay as they are.
TEST_F(LanguageTest, TheCliSpeaksTheLocalesLanguage)
{
    WriteFile(QStringLiteral("update.bin"), std::string(3000, 'u'));
    WriteFile(QStringLiteral("eight.bmp"),
        Bmp(16, 4).BitCount(8).SizeImage(64).OffBits(54 + 1024).Pixels(std::vector<uint8_t>(64, 7)).Bytes());
    const QString update = QStringLiteral("update.bin");
    std::map<std::string, std::map<QString, QString>> said;  // locale -> run -> stdout and stderr
    for (const CliLanguageCase& c : kCliCases) {
        SCOPED_TRACE(c.locale);
        const QStringList locale = {QStringLiteral("LC_ALL=") + QLatin1String(c.locale), QStringLiteral("LANGUAGE=")};
        std::map<QString, QString>& outputs = said[c.locale];
        const auto cli
            = [&](const QString& name, const QStringList& arguments, const QStringList& environment, int status) {
                  const CliResult result
                      = RunCli(Folder(), Path(QStringLiteral("transcript.txt")), arguments, locale + environment);
                  EXPECT_EQ(result.status, status) << qPrintable(name) << ": " << qPrintable(result.err);
                  outputs[name] = result.out + result.err;
                  return result;
              };

        const CliResult help = cli(QStringLiteral("help"), {QStringLiteral("--help")}, {}, 0);
        EXPECT_TRUE(help.out.startsWith(c.usage)) << qPrintable(help.out);
        // Command and option names are never translated.
        EXPECT_TRUE(help.out.contains(QStringLiteral(
            "\n  update [--mode 0|1|2|3|program|firmware] [--device BUS:DEV | --serial TEXT | --port PATH "
            "| --all] [--wait SECONDS] [-q|--quiet] [-v|--verbose] [--json] FILE\n")));
        EXPECT_TRUE(
            help.out.contains(QStringLiteral("tarvel-cli --help | --version | -V;  tarvel-cli COMMAND --help")));
        const CliResult updateHelp
            = cli(QStringLiteral("update help"), {QStringLiteral("update"), QStringLiteral("--help")}, {}, 0);
        EXPECT_TRUE(updateHelp.out.contains(QStringLiteral("\n    2, firmware 0x33"))) << qPrintable(updateHelp.out);

        const CliResult updated = cli(QStringLiteral("update"), {QStringLiteral("update"), update}, {}, 0);
        const qsizetype checksumEnd = updated.err.indexOf(QLatin1Char('\n')) + 1;
        // sha256sum's line, in every language.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}  update\\.bin\\n$"))
                        .match(updated.err.left(checksumEnd))
                        .hasMatch())
            << qPrintable(updated.err);
        // The texts, then the outcome line, as the window says it.
        const qsizetype outcomeStart = updated.err.lastIndexOf(QLatin1Char('\n'), -2) + 1;
        EXPECT_EQ(updated.err.mid(checksumEnd, outcomeStart - checksumEnd), c.updated);
        EXPECT_TRUE(updated.err.mid(outcomeStart).startsWith(c.outcomes.section(QLatin1Char('|'), 0, 0)))
            << qPrintable(updated.err);

        const CliResult failed = cli(QStringLiteral("failed update"), {QStringLiteral("update"), update},
            {QStringLiteral("TARVEL_SIM_FAIL=write:2:50")}, 1);
        const QString failure = FromLastLine(failed.err, QStringLiteral("tarvel-cli: "));
        EXPECT_TRUE(failure.startsWith(c.failedUpdate + c.outcomes.section(QLatin1Char('|'), 1, 1)))
            << qPrintable(failure);
        // Chinese text takes no blank after its full stop, where a sentence follows another.
        EXPECT_FALSE(failure.contains(QString::fromUtf8("。 "))) << qPrintable(failure);
        // The history keeps the C locale's words in every language.
        const QByteArray history = QByteArray::fromStdString(
            ReadFile(StateFolder(Folder()) + QStringLiteral("/tarvel/history.jsonl")).value_or(""));
        const QJsonObject last = QJsonDocument::fromJson(history.trimmed().split('\n').last()).object();
        EXPECT_EQ(last.value(QStringLiteral("result")).toString().toStdString(), "failed");
        EXPECT_EQ(last.value(QStringLiteral("cause")).toString().toStdString(),
            "error writing: every attempt failed (Input/output error)");

        const CliResult none = cli(QStringLiteral("no splicer"), {QStringLiteral("update"), update},
            {QStringLiteral("TARVEL_SIM_DEVICES=")}, 1);
        EXPECT_EQ(FromLastLine(none.err, QStringLiteral("tarvel-cli: ")), c.noSplicer);

        const CliResult wrong = cli(QStringLiteral("wrong format"),
            {QStringLiteral("convert-bmp"), QStringLiteral("eight.bmp"), QStringLiteral("--raw"),
                QStringLiteral("e.raw")},
            {}, 2);
        EXPECT_EQ(FromLastLine(wrong.err, QStringLiteral("tarvel-cli: ")), c.wrongFormat);

        const CliResult missing
            = cli(QStringLiteral("missing"), {QStringLiteral("update"), QStringLiteral("missing.bin")}, {}, 2);
        EXPECT_TRUE(missing.err.startsWith(c.missingFile)) << qPrintable(missing.err);

        // The version line goes out before the locale is read; a write error is told in its language all the same.
        QProcess version;
        QProcessEnvironment versionEnvironment = CliEnvironment(Folder(), Path(QStringLiteral("transcript.txt")));
        versionEnvironment.insert(QStringLiteral("LC_ALL"), QLatin1String(c.locale));
        versionEnvironment.insert(QStringLiteral("LANGUAGE"), QString());
        version.setProcessEnvironment(versionEnvironment);
        version.setStandardOutputFile(QStringLiteral("/dev/full"));
        version.start(QStringLiteral(TARVEL_CLI), {QStringLiteral("--version")});
        ASSERT_TRUE(version.waitForFinished(60000));
        EXPECT_EQ(version.exitCode(), 1);
        outputs[QStringLiteral("version onto a full device")] = QString::fromUtf8(version.readAllStandardError());
        EXPECT_TRUE(outputs[QStringLiteral("version onto a full device")].startsWith(c.writeError))
            << qPrintable(outputs[QStringLiteral("version onto a full device")]);

        QProcess window;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QLatin1String(c.locale));
        environment.insert(QStringLiteral("LANGUAGE"), QString());
        window.setProcessEnvironment(environment);
        window.start(QStringLiteral(TARVEL_APP), {QStringLiteral("--help")});
        ASSERT_TRUE(window.waitForFinished(60000));
        outputs[QStringLiteral("window help")] = QString::fromUtf8(window.readAllStandardOutput());
        EXPECT_TRUE(outputs[QStringLiteral("window help")].contains(c.windowHelp))
            << qPrintable(outputs[QStringLiteral("window help")]);
    }

    // An English locale changes no English text of tarvel-cli: byte for byte the C locale's.
    for (const char* name : {"help", "update help", "update", "failed update", "no splicer", "missing"})
        EXPECT_EQ(said["en_US.UTF-8"][QString::fromLatin1(name)], said["C"][QString::fromLatin1(name)]) << name;
    for (const auto& [name, text] : said["zh_CN.UTF-8"])
        for (const QString& english : kEnglishTellTales)
            EXPECT_FALSE(text.contains(english)) << qPrintable(english) << " in " << qPrintable(name) << ":\n"
                                                 << qPrintable(text);
}

// Tarvel --lang chooses the language of its help too, whatever the locale.
// `bytes` from GB18030 into UTF-8, as a terminal in that code set would show them.
QString FromGb18030(const QByteArray& bytes)
{
    const iconv_t converter = ::iconv_open("UTF-8", "GB18030");
    if (converter == reinterpret_cast<iconv_t>(-1))
        return QStringLiteral("(no GB18030 in iconv)");
    QByteArray utf8(bytes.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(bytes.constData());
    size_t inLeft = size_t(bytes.size());
    char* out = utf8.data();
    size_t outLeft = size_t(utf8.size());
    const size_t result = ::iconv(converter, &in, &inLeft, &out, &outLeft);
    ::iconv_close(converter);
    if (result == size_t(-1))
        return QStringLiteral("(not GB18030)");
    utf8.truncate(utf8.size() - qsizetype(outLeft));
    return QString::fromUtf8(utf8);
}

// Under a locale in GB18030 the terminal gets GB18030 and the history gets UTF-8: the system's own
// sentences (strerror's) are taken in from the locale's code set, and every text goes out in it.
TEST_F(LanguageTest, AGb18030LocaleGetsItsCodeSetOnTheTerminalAndTheHistoryStaysUtf8)
{
    const auto run = [&](const QStringList& arguments) {
        QProcess process;
        QProcessEnvironment env = CliEnvironment(Folder(), Path(QStringLiteral("transcript.txt")));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("zh_CN.GB18030"));
        env.insert(QStringLiteral("LANGUAGE"), QString());
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(Folder());
        process.start(QStringLiteral(TARVEL_CLI), arguments);
        EXPECT_TRUE(process.waitForFinished(60000));
        return std::pair(process.readAllStandardError(), process.readAllStandardOutput());
    };
    const QString enoent = QString::fromUtf8("没有那个文件或目录");
    const auto [err, out] = run({QStringLiteral("read-frame"), QStringLiteral("/nonexistent/d/o.bin")});
    EXPECT_FALSE(QUtf8StringView(err).isValidUtf8()) << "the terminal is not spoken to in UTF-8";
    const QString shown = FromGb18030(err);
    EXPECT_TRUE(shown.contains(QString::fromUtf8("成功打开设备!"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(enoent)) << shown.toStdString();

    const auto [historyErr, history] = run({QStringLiteral("history"), QStringLiteral("--json")});
    EXPECT_TRUE(QUtf8StringView(history).isValidUtf8());
    QJsonParseError error{};
    const QJsonDocument record = QJsonDocument::fromJson(history.trimmed(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << history.toStdString();
    EXPECT_TRUE(record.object().value(QStringLiteral("cause")).toString().contains(enoent)) << history.toStdString();
}

// The checksum line names FILE with the bytes it was given, as sha256sum does, whatever the
// locale's code set: sha256sum -c in that locale checks Tarvel's own line. The record stays UTF-8.
TEST_F(LanguageTest, TheChecksumLineChecksInTheLocaleItWasMadeIn)
{
    struct Case {
        const char* locale;
        QByteArray name;  // in the locale's code set
        QString recorded;  // as the record keeps it, in UTF-8
    };
    const Case cases[] = {
        {"zh_CN.GB18030", QByteArray("\xd6\xd0\xce\xc4.bin"), QStringLiteral("\\xD6\\xD0\\xCE\\xC4.bin")},  // 中文.bin
        {"en_US.ISO-8859-1", QByteArray("caf\xe9.bin"), QStringLiteral("caf\\xE9.bin")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        const QByteArray path = QFile::encodeName(Folder()) + "/" + c.name;
        {
            FILE* file = std::fopen(path.constData(), "wb");
            ASSERT_NE(file, nullptr);
            std::fputs(std::string(640, 'u').c_str(), file);
            std::fclose(file);
        }
        // The name for printf(1), each byte in octal: a shell in that locale passes its bytes on.
        QString octal;
        for (const char byte : c.name)
            octal += QStringLiteral("\\%1").arg(uint(uint8_t(byte)), 3, 8, QChar(u'0'));
        QProcess process;
        QProcessEnvironment env = CliEnvironment(Folder(), Path(QStringLiteral("transcript.txt")));
        env.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(c.locale));
        env.insert(QStringLiteral("LANGUAGE"), QString());
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(Folder());
        // The name as a shell in that locale passes it: its bytes.
        process.start(QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("exec \"$0\" update -q --json \"$(printf \"$1\")\""),
                QStringLiteral(TARVEL_CLI), octal});
        ASSERT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        // What a script reads is UTF-8 whatever the locale: the record names the file escaped.
        QJsonParseError error{};
        const QJsonDocument record = QJsonDocument::fromJson(process.readAllStandardOutput(), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError);
        EXPECT_TRUE(record.object().value(QStringLiteral("file")).toString().endsWith(c.recorded))
            << record.object().value(QStringLiteral("file")).toString().toStdString();
        const QByteArray line = process.readAllStandardError().split('\n').value(0);
        EXPECT_TRUE(line.endsWith("  " + c.name)) << line.toHex().toStdString();
        QFile sums(Path(QStringLiteral("sums.txt")));
        ASSERT_TRUE(sums.open(QIODevice::WriteOnly));
        sums.write(line + "\n");
        sums.close();
        QProcess check;
        check.setProcessEnvironment(env);
        check.setWorkingDirectory(Folder());
        check.start(QStringLiteral("sha256sum"), {QStringLiteral("-c"), sums.fileName()});
        ASSERT_TRUE(check.waitForFinished(60000));
        EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().toStdString()
                                       << check.readAllStandardOutput().toStdString();
    }
}

// libusb's sentence is the system's, made in the locale's code set: under GB18030 list shows it to
// the terminal in GB18030, on stdout and in the error under it, and list --json keeps it in UTF-8,
// beside a serial that the kernel gave in UTF-8.
TEST_F(LanguageTest, ListShowsLibusbsReasonInAGb18030LocalesCodeSet)
{
    const auto list = [&](const QStringList& arguments) {
        QProcess process;
        QProcessEnvironment env = CliEnvironment(Folder(), Path(QStringLiteral("transcript.txt")));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("zh_CN.GB18030"));
        env.insert(QStringLiteral("LANGUAGE"), QString());
        env.insert(
            QStringLiteral("TARVEL_SIM_DEVICES"), QString::fromUtf8("4711:2221!@serial=长城-9,4711:2221@claim=EIO"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TARVEL_CLI), arguments);
        EXPECT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 1);
        return std::pair(process.readAllStandardError(), process.readAllStandardOutput());
    };
    const QString opening = QString::fromUtf8("无法打开: usb_open: 输入/输出错误");
    const QString claiming = QString::fromUtf8("无法打开: usb_claim_interface: 输入/输出错误");
    const auto [err, out] = list({QStringLiteral("list")});
    EXPECT_EQ(FromGb18030(out).toStdString(),
        QString::fromUtf8("001:002  长城-9  端口 1-1  %1  （默认）\n001:003  -       端口 1-2  %2\n")
            .arg(opening, claiming)
            .toStdString());
    EXPECT_EQ(FromGb18030(err).toStdString(),
        QString::fromUtf8("tarvel-cli: 没有可用的熔接机：\n长城-9 (001:002)  %1\n001:003  %2\n")
            .arg(opening, claiming)
            .toStdString());

    const auto [jsonErr, json] = list({QStringLiteral("list"), QStringLiteral("--json")});
    QJsonParseError error{};
    const QJsonDocument listed = QJsonDocument::fromJson(json, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json.toStdString();
    const QJsonArray splicers = listed.array();
    ASSERT_EQ(splicers.size(), 2) << json.toStdString();
    EXPECT_EQ(splicers.at(0)[QStringLiteral("serial")].toString().toStdString(), "长城-9");
    EXPECT_EQ(splicers.at(0)[QStringLiteral("reason")].toString().toStdString(), "usb_open: 输入/输出错误");
    EXPECT_EQ(splicers.at(1)[QStringLiteral("reason")].toString().toStdString(), "usb_claim_interface: 输入/输出错误");
}

TEST_F(LanguageTest, TheWindowsHelpFollowsLang)
{
    const struct {
        const char* locale;
        const char* language;
        QString description;
        QString version;
        QString serial;  // how --serial is told
    } cases[] = {
        {"C", "zh_CN", QStringLiteral("通过 USB 升级熔接机。"), QStringLiteral("显示版本信息。"),
            QStringLiteral("只操作具有此序列号的熔接机")},
        {"zh_CN.UTF-8", "C", QStringLiteral("Updates a fusion splicer over USB."),
            QStringLiteral("Displays version information."),
            QStringLiteral("Work on the splicer with this serial number only")},
        {"zh_CN.UTF-8", "en", QStringLiteral("Updates a fusion splicer over USB."),
            QStringLiteral("Displays version information."),
            QStringLiteral("Work on the splicer with this serial number only")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " --lang " + c.language);
        QProcess window;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QLatin1String(c.locale));
        environment.insert(QStringLiteral("LANGUAGE"), QString());
        window.setProcessEnvironment(environment);
        window.start(QStringLiteral(TARVEL_APP),
            {QStringLiteral("--lang"), QLatin1String(c.language), QStringLiteral("--help")});
        ASSERT_TRUE(window.waitForFinished(60000));
        EXPECT_EQ(window.exitCode(), 0);
        const QString help = QString::fromUtf8(window.readAllStandardOutput());
        EXPECT_TRUE(help.contains(c.description)) << qPrintable(help);
        EXPECT_TRUE(help.contains(c.version)) << qPrintable(help);
        EXPECT_TRUE(help.contains(c.serial)) << qPrintable(help);
        for (const char* option : {"--lang <LANG>", "--device <BUS:DEV>", "--serial <TEXT>", "--port <PATH>"})
            EXPECT_TRUE(help.contains(QLatin1String(option))) << option << "\n" << qPrintable(help);
    }
}

// The window speaks Chinese, but what it keeps in the history and tells the bus reads the same on
// every machine.
TEST_F(LanguageTest, TheWindowKeepsAJobsCauseInTheCLocalesWords)
{
    std::optional<ScopedVariable> stateHome(
        std::in_place, "XDG_STATE_HOME", Path(QStringLiteral("state")).toStdString());
    UseLocale("zh_CN.UTF-8", "");
    QStringList finished;
    QObject::connect(dlg.get(), &CTarvelDlg::JobFinished, dlg.get(),
        [&](const QString& job, const QString& result, const QString& cause) {
            finished << job + QLatin1Char(' ') + result + QLatin1Char(' ') + cause;
        });
    sim::Reset();
    sim::Splicer().failureResult = -EIO;
    sim::Splicer().writeFailures.push_back({0, 50});
    Run(1006, {WriteFile(QStringLiteral("program.bin"), std::string(200, 'p'))});
    stateHome.reset();

    // glibc's C text for EIO; the window's own line gives it in Chinese.
    const QString cause = QStringLiteral("error writing: every attempt failed (Input/output error)");
    EXPECT_FALSE(dlg->SplicerLineText().startsWith(QStringLiteral("Failed"))) << qPrintable(dlg->SplicerLineText());
    EXPECT_EQ(finished.join(QLatin1Char('\n')).toStdString(), ("update failed " + cause).toStdString());
    const std::vector<std::string> jobs
        = JobLines(ReadFile(Path(QStringLiteral("state/tarvel/history.jsonl"))).value_or(""));
    ASSERT_EQ(jobs.size(), size_t{1});
    const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(jobs.front())).object();
    EXPECT_EQ(record.value(QStringLiteral("cause")).toString().toStdString(), cause.toStdString());

    // The history window says it again in Chinese, the system's words for the error included.
    const ScopedVariable again("XDG_STATE_HOME", Path(QStringLiteral("state")).toStdString());
    const HistoryWindow window(dlg.get());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.IsReading(); }, 30000));
    ASSERT_EQ(window.Table()->rowCount(), 1);
    EXPECT_EQ(window.Table()->item(0, 8)->text().toStdString(), "写入出错：每次尝试都失败（" + ErrorText(EIO) + "）");
    EXPECT_EQ(window.Table()->item(0, 6)->text().toStdString(), "0 / 4");
}

// A record's cause, kept in the C locale's words, is said again in the reader's language from the
// texts it is made of; a text Tarvel did not make stays as it was kept.
TEST_F(LanguageTest, AKeptCauseIsSaidInTheReadersLanguage)
{
    struct Case {
        const char* kept;
        const char* chinese;
    };
    const Case cases[] = {
        {"ERROR opening device!", "打开设备出错!"},
        {"error writing: the splicer is gone: it was unplugged or switched off",
            "写入出错：熔接机已断开：被拔出或已关机"},
        {"error usb_set_configuration !: permission denied: install 60-tarvel.rules or join the plugdev group, see "
         "README",
            "usb_set_configuration 出错！：没有权限：请安装 60-tarvel.rules 或加入 plugdev 组，见 README"},
        {"error writing: the splicer took 10 of 64 bytes of block 7",
            "写入出错：熔接机只接收了第 7 块 64 字节中的 10 字节"},
        {"the splicer holds an incomplete update: update it again", "熔接机中的升级不完整：请重新升级"},
        {"stopped by SIGINT while waiting for a splicer", "被 SIGINT 停止（在等待熔接机时）"},
        {"Close Device Failed!", "关闭设备失败!"},
        {"no file was chosen: the frame was not saved", "未选择文件：图像帧未保存"},
        {"a cause of another program: not Tarvel's", "a cause of another program: not Tarvel's"},
        {"", ""},
    };
    for (const char* locale : {"C", "zh_CN.UTF-8"}) {
        UseLocale(locale, "");
        const bool chinese = std::string_view(locale) != "C";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(locale) + ": " + c.kept);
            EXPECT_EQ(CauseText(c.kept), chinese ? c.chinese : c.kept);
        }
    }
}

// Where Chinese puts a sentence's words in another order, the translation numbers its placeholders:
// each word lands in its own place.
TEST_F(LanguageTest, AChineseSentenceTakesItsWordsInItsOwnOrder)
{
    const QString history = StateFolder(Folder()) + QStringLiteral("/tarvel/history.jsonl");
    struct Case {
        const char* name;
        QStringList arguments;
        QString err;
    };
    const Case cases[] = {
        {"no job of one splicer: the history first, then the splicer",
            {QStringLiteral("history"), QStringLiteral("--device"), QStringLiteral("2:5")},
            QStringLiteral("tarvel-cli: 历史“") + history + QStringLiteral("”中没有 002:005 的作业\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliResult result = RunCli(Folder(), Path(QStringLiteral("transcript.txt")), c.arguments,
            {QStringLiteral("LC_ALL=zh_CN.UTF-8"), QStringLiteral("LANGUAGE=")});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.err);
    }
}
