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

#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <string>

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

}  // namespace
