// SPDX-License-Identifier: Apache-2.0
// The window on a small screen of a real X server (under_xvfb.sh: 1024 x 600, and 1920 x 1080 at
// QT_SCALE_FACTOR=2): a large preview leaves the buttons and the splicer line on the screen and
// scrolls by keyboard to its bottom-right pixel, and every text of the About box and of a message
// box shows whole, in each language.

#include "dialog/AboutDlg.h"
#include "dialog/HistoryWindow.h"
#include "dialog/Language.h"
#include "dialog/PictureView.h"
#include "formats/FrameFormat.h"
#include "support/BmpBuilder.h"
#include "support/CommandFixture.h"
#include "usb/SplicerLine.h"
#include "usb/UsbFailure.h"

#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QTextLayout>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

class WindowFitTest : public CommandFixture {
protected:
    void TearDown() override
    {
        ::unsetenv("LANGUAGE");
        ApplyWindowLanguage(QStringLiteral("C"));
        CommandFixture::TearDown();
    }

    static void ShowAndActivate(QWidget& window)
    {
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    static QRect Room(const QWidget& window) { return window.screen()->availableGeometry(); }

    // On the screen, inside the window, and whole.
    static void ExpectOnTheScreen(const QWidget& control)
    {
        const QWidget& window = *control.window();
        const QRect inWindow(control.mapTo(&window, QPoint(0, 0)), control.size());
        EXPECT_TRUE(window.rect().contains(inWindow)) << control.objectName().toStdString();
        EXPECT_TRUE(Room(window).contains(QRect(control.mapToGlobal(QPoint(0, 0)), control.size())))
            << control.objectName().toStdString();
    }

    // Every text that shows is whole: nothing is cut at its control's or its window's edge.
    static void ExpectTextsWhole(const QWidget& window)
    {
        EXPECT_TRUE(Room(window).contains(window.frameGeometry()));
        for (const QLabel* label : window.findChildren<QLabel*>()) {
            if (label->text().isEmpty() || !label->isVisible())
                continue;
            SCOPED_TRACE(label->text().toStdString());
            ExpectOnTheScreen(*label);
            if (label->wordWrap()) {
                EXPECT_LE(label->heightForWidth(label->width()), label->height());
            } else {
                EXPECT_LE(label->sizeHint().width(), label->width());
                EXPECT_LE(label->sizeHint().height(), label->height());
            }
        }
        for (const QPushButton* button : window.findChildren<QPushButton*>()) {
            if (!button->isVisible())
                continue;
            SCOPED_TRACE(button->text().toStdString());
            ExpectOnTheScreen(*button);
            const QString shown = QString(button->text()).remove(QRegularExpression(QStringLiteral("&(?!&)")));
            EXPECT_LT(button->fontMetrics().horizontalAdvance(shown), button->width());
        }
    }
};

// Every text of the Chinese catalogue, as the program marks it.
QStringList CatalogueTexts()
{
    QFile catalogue(QStringLiteral(TARVEL_SOURCE_DIR "/po/zh_CN.po"));
    if (!catalogue.open(QIODevice::ReadOnly))
        return {};
    QStringList texts;
    QString text;
    bool inText = false;
    const auto unquote = [](QString quoted) {
        quoted = quoted.mid(1, quoted.size() - 2);
        QString plain;
        for (qsizetype i = 0; i < quoted.size(); ++i) {
            if (quoted[i] != QLatin1Char('\\') || i + 1 == quoted.size()) {
                plain += quoted[i];
                continue;
            }
            const QChar escaped = quoted[++i];
            plain += escaped == QLatin1Char('n') ? QChar(u'\n')
                : escaped == QLatin1Char('r')    ? QChar(u'\r')
                : escaped == QLatin1Char('t')    ? QChar(u'\t')
                                                 : escaped;
        }
        return plain;
    };
    for (const QString& line : QString::fromUtf8(catalogue.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("msgid \""))) {
            text = unquote(line.mid(6));
            inText = true;
        } else if (inText && line.startsWith(QLatin1Char('"'))) {
            text += unquote(line);
        } else if (inText) {
            if (!text.isEmpty())
                texts << text;
            inText = false;
        }
    }
    return texts;
}

TEST_F(WindowFitTest, ALargePreviewScrollsByKeyboardToItsBottomRightAndTheControlsStayOnTheScreen)
{
    struct Case {
        const char* name;
        int command;
        QString file;
    };
    const QString frame = WriteFile(QStringLiteral("frame.bin"), std::vector<uint8_t>(kFrameBytes, 0x20));
    const QString bmp = WriteFile(QStringLiteral("big.bmp"),
        Bmp(1600, 1200).Pixels(PixelRows(1600, std::vector(1200, std::vector<Bgr>(1600, {0x40, 0x80, 0xC0})))).Bytes());
    const Case cases[] = {{"the frame view", 1013, frame}, {"a converted 1600 x 1200 picture", 1007, bmp}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ShowAndActivate(*dlg);
        Run(c.command, {c.file});
        // The preview's bottom-right pixel: the frame's, or the canvas's, which the picture fills.
        const QPoint corner = c.command == 1013
            ? QPoint(50 + 639, 100 + 479)
            : QPoint(dlg->PictureArea().width() - 1, dlg->PictureArea().height() - 1);
        ASSERT_FALSE(dlg->VisiblePicture().contains(corner)) << "the screen should be too small for the preview";

        EXPECT_TRUE(Room(*dlg).contains(dlg->frameGeometry()));
        QPushButton* program = dlg->findChild<QPushButton*>(QStringLiteral("control1006"));
        QPushButton* firmware = dlg->findChild<QPushButton*>(QStringLiteral("control1010"));
        const QLabel* line = dlg->SplicerLine();
        for (const QWidget* control : {static_cast<const QWidget*>(program), static_cast<const QWidget*>(firmware),
                 static_cast<const QWidget*>(line)})
            ExpectOnTheScreen(*control);
        EXPECT_GT(line->geometry().top(), dlg->View()->geometry().bottom());

        // A pixel the test draws there, reached by keyboard: Tab to the picture, End, and back.
        dlg->SetPixel(corner.x(), corner.y(), 0xFF00FF);
        const QRect programBefore = program->geometry();
        for (int tab = 0; tab < 3 && !dlg->View()->hasFocus(); ++tab)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_TRUE(dlg->View()->hasFocus());
        QTest::keyClick(dlg->View(), Qt::Key_End);
        QTest::keyClick(dlg->View(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), program);
        EXPECT_TRUE(dlg->VisiblePicture().contains(corner));
        const QImage shown = dlg->grab().toImage();
        const QPoint onWindow = (QPointF(corner + dlg->CanvasOrigin()) * shown.devicePixelRatio()).toPoint();
        EXPECT_EQ(shown.pixel(onWindow), qRgb(0xFF, 0x00, 0xFF));
        EXPECT_EQ(program->geometry(), programBefore);  // the controls do not scroll
        ExpectOnTheScreen(*line);
        // Home brings the top left back.
        QTest::keyClick(dlg->View(), Qt::Key_Home);
        EXPECT_EQ(dlg->VisiblePicture().topLeft(), QPoint(0, 0));
    }
}

// The history window opens clear of the main window, whose lines a transfer goes on showing: both
// screens have room under it, if not beside it.
TEST_F(WindowFitTest, TheHistoryWindowOpensClearOfTheMainWindow)
{
    ShowAndActivate(*dlg);
    dlg->ShowHistory();
    auto* history = dlg->findChild<HistoryWindow*>();
    ASSERT_NE(history, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(history));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !history->IsReading(); }, 30000));
    const QRect placed = history->frameGeometry();
    EXPECT_TRUE(Room(*history).contains(placed));
    EXPECT_FALSE(placed.intersects(dlg->frameGeometry()));
    const QLabel* line = dlg->SplicerLine();
    EXPECT_FALSE(placed.intersects(QRect(line->mapToGlobal(QPoint(0, 0)), line->size())));
    ExpectTextsWhole(*history);
}

TEST_F(WindowFitTest, EveryTextOfTheWindowTheAboutBoxAndAMessageBoxShowsWholeInEachLanguage)
{
    const QStringList texts = CatalogueTexts();
    ASSERT_GT(texts.size(), 200);
    const QString cause = QStringLiteral(
        "Failed at block 1998 of 16384 (12 %): the splicer is gone: it was unplugged or switched off. It holds an "
        "incomplete update: reconnect it and run the update again.");
    for (const char* language : {"C", "en", "zh_CN"}) {
        SCOPED_TRACE(language);
        ApplyWindowLanguage(QString::fromLatin1(language));
        SetUp();
        ShowAndActivate(*dlg);
        EXPECT_EQ(dlg->windowTitle() == QStringLiteral("熔接机升级工具 "), language == std::string("zh_CN"));
        ExpectTextsWhole(*dlg);
        CAboutDlg about(dlg.get());
        ShowAndActivate(about);
        ExpectTextsWhole(about);
        about.close();
        HistoryWindow history(dlg.get());
        history.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&history));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !history.IsReading(); }, 30000));
        ExpectTextsWhole(history);
        history.close();
        for (const QString& msgid : texts) {
            SCOPED_TRACE(msgid.toStdString());
            const std::unique_ptr<QMessageBox> box
                = MakeMessageBox(dlg.get(), TrQ(msgid.toUtf8().constData()), MessageIcon::Warning, cause);
            box->show();
            ExpectTextsWhole(*box);
            box->hide();
        }
    }
}

// Where a label's plain text breaks its lines at the width it has: each line's start and length.
std::vector<std::pair<qsizetype, qsizetype>> LaidOutLines(const QLabel& label)
{
    QString text = label.text();
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, label.font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    std::vector<std::pair<qsizetype, qsizetype>> lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(label.contentsRect().width());
        lines.emplace_back(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return lines;
}

// Between two Chinese characters a line may end; elsewhere only after a blank, so that a file's
// name ("60-tarvel.rules") stays on one line.
void ExpectNoLineEndsInsideAWord(const QLabel& label)
{
    const QString text = label.text();
    const auto lines = LaidOutLines(label);
    for (const auto& [start, length] : lines) {
        const qsizetype end = start + length;
        if (end == text.size())
            continue;
        const QChar before = text[end - 1];
        const QChar after = text[end];
        EXPECT_TRUE(before.isSpace() || before.unicode() >= 0x2E80 || after.unicode() >= 0x2E80)
            << "a line ends inside a word: " << text.left(end).toStdString();
    }
    if (const qsizetype rules = text.indexOf(QStringLiteral("60-tarvel.rules")); rules >= 0) {
        const auto line = std::find_if(
            lines.begin(), lines.end(), [&](const auto& l) { return l.first <= rules && rules < l.first + l.second; });
        ASSERT_NE(line, lines.end());
        EXPECT_LE(rules + qsizetype(std::strlen("60-tarvel.rules")), line->first + line->second);
    }
}

// A failure box with a long cause on a small screen: the cause takes a few lines, no line ends
// inside a word or a file's name, and the box looks as every box does.
TEST_F(WindowFitTest, AFailureBoxKeepsItsCauseWholeOnAFewLinesInEachLanguage)
{
    const SplicerIdentity splicer{{1, 2}, "1-1", "SN-B7"};
    for (const char* language : {"C", "en", "zh_CN"}) {
        SCOPED_TRACE(language);
        ApplyWindowLanguage(QString::fromLatin1(language));
        SetUp();
        ShowAndActivate(*dlg);
        const QString causes[] = {
            QString::fromStdString(ClaimRefusedLine(splicer, -EACCES)),
            QString::fromStdString(FailureReason(-ENODEV)),
            QString::fromStdString(TransferFailedLine(splicer,
                {.status = TransferOutcome::Status::Failed, .libusbResult = -ENODEV, .completed = 2000}, 16384, true)),
        };
        ASSERT_TRUE(causes[0].contains(QStringLiteral("60-tarvel.rules")));
        for (const QString& cause : causes) {
            SCOPED_TRACE(cause.toStdString());
            const std::unique_ptr<QMessageBox> box
                = MakeMessageBox(dlg.get(), TrQ(kErrorOpeningDevice), MessageIcon::None, cause);
            box->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
            EXPECT_EQ(box->windowTitle(), ApplicationName());
            EXPECT_EQ(box->text(), TrQ(kErrorOpeningDevice));
            EXPECT_EQ(box->informativeText(), cause);
            EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
            EXPECT_EQ(box->buttons().size(), 1);
            EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
            ExpectTextsWhole(*box);

            const QLabel* shown = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
            ASSERT_NE(shown, nullptr);
            ASSERT_EQ(shown->text(), cause);
            // A few lines: at most four for the longest, on a screen of 960 (1920 at scale 2).
            const int lineHeight = shown->fontMetrics().lineSpacing();
            EXPECT_LE(shown->heightForWidth(shown->width()), 4 * lineHeight + lineHeight / 2);
            EXPECT_LE(LaidOutLines(*shown).size(), 4u);
            ExpectNoLineEndsInsideAWord(*shown);
            box->hide();
        }
    }
}

// Wherever a file's name falls, at the end of a line or not, it stays whole: the cause below
// moves it along the first line one blank and letter at a time.
TEST_F(WindowFitTest, AFileNameNeverBreaksWhereverItFallsOnTheLine)
{
    ShowAndActivate(*dlg);
    const QString rest = QStringLiteral("install 60-tarvel.rules or join the plugdev group, see README");
    for (int letters = 0; letters < 60; ++letters) {
        const QString cause = QStringLiteral("a ").repeated(letters) + rest;
        SCOPED_TRACE(cause.toStdString());
        const std::unique_ptr<QMessageBox> box
            = MakeMessageBox(dlg.get(), TrQ(kErrorOpeningDevice), MessageIcon::None, cause);
        box->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
        const QLabel* shown = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(shown, nullptr);
        ExpectNoLineEndsInsideAWord(*shown);
        ExpectTextsWhole(*box);
        box->hide();
    }
}

}  // namespace
