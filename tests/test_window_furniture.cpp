// SPDX-License-Identifier: Apache-2.0
#include "dialog/AboutDlg.h"
#include "dialog/DialogTemplate.h"
#include "support/DialogFixture.h"
#include "support/QtFolder.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

// Adds real-window helpers to the fixture. Tests use the recording `prompts`, whose hooks run
// while a box would be open, unless they call UseRealPrompts first; then a modal box blocks its
// caller, and WithModalWindow is the way to look inside it.
class WindowFurnitureTest : public DialogFixture {
protected:
    void ShowAndActivate(QWidget& widget)
    {
        widget.show();
        widget.activateWindow();
        // Focus and key handling need an active window, so this waits for activation. A failed
        // ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&widget));
    }

    // Replaces the dialog by one whose modal boxes really run, for the tests that look at them.
    void UseRealPrompts() { dlg = std::make_unique<CTarvelDlg>(nullptr, std::make_unique<QtPrompts>()); }

    // Runs `inspect` on the modal window that `run` opens, from inside its modal loop; `inspect`
    // ends it, or it is closed after. Returns whether a modal window was there to inspect.
    static bool WithModalWindow(const std::function<void()>& run, const std::function<void(QWidget&)>& inspect)
    {
        bool seen = false;
        // Queued before `run`, because `run` does not return while the box is open. The zero timer
        // fires once the modal loop starts handling events.
        QTimer::singleShot(0, [&] {
            // `inspect` may end the box and have it destroyed, so the guarded pointer is tested
            // again before closing.
            QPointer<QWidget> modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            seen = true;
            inspect(*modal);
            // Also covers an `inspect` that left early through a failed ASSERT: without the close,
            // the modal loop would go on and `run` would never return.
            if (modal && modal->isVisible())
                modal->close();
        });
        run();
        return seen;
    }
};

// The expected origins follow (client - icon + 1) / 2 on each axis. For 36 x 20 and a 32 pixel
// icon that is 5 / 2 = 2 and -11 / 2 = -5, so an icon larger than the client area gets a negative
// origin.
TEST(IconOriginTest, CentresWithThePlusOneRuleTruncatingTowardZero)
{
    struct Case {
        int clientWidth, clientHeight, iconWidth, iconHeight;
        QPoint origin;
    };
    const Case cases[] = {
        {36, 20, 32, 32, QPoint(2, -5)},  // -11 / 2 is -5, not -6
        {32, 32, 32, 32, QPoint(0, 0)},
        {10, 0, 32, 32, QPoint(-10, -15)},  // -21 / 2 and -31 / 2
        {100, 51, 16, 16, QPoint(42, 18)},  // 85 / 2 and 36 / 2
        {33, 34, 32, 32, QPoint(1, 1)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IconOrigin(c.clientWidth, c.clientHeight, c.iconWidth, c.iconHeight), c.origin)
            << c.clientWidth << "x" << c.clientHeight;
}

TEST_F(WindowFurnitureTest, SystemMenuIsCloseASeparatorAndTheAboutEntry)
{
    const QList<QAction*> entries = dlg->SystemMenu()->actions();
    // Fatal, because the lines below index the list up to 2.
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0]->text(), QStringLiteral("Close"));
    EXPECT_EQ(entries[0]->data().toUInt(), SC_CLOSE);
    EXPECT_TRUE(entries[1]->isSeparator());
    EXPECT_EQ(entries[2]->text(), QStringLiteral("关于 Tarvel(&A)..."));
    // Checked against the literal and the string resource, so neither can change alone.
    EXPECT_EQ(entries[2]->text(), LoadString(IDS_ABOUTBOX));
    EXPECT_EQ(entries[2]->data().toUInt(), IDM_ABOUTBOX);
    EXPECT_EQ(QKeySequence::mnemonic(entries[2]->text()), QKeySequence(Qt::ALT | Qt::Key_A));
}

TEST_F(WindowFurnitureTest, RightClickAndTheMenuKeyOpenTheSystemMenu)
{
    ShowAndActivate(*dlg);
    QMenu* menu = dlg->SystemMenu();
    // Sent to the QWindow, not the widget, so the click takes Qt's window-level delivery, where a
    // right click also produces a context-menu event.
    QTest::mouseClick(dlg->windowHandle(), Qt::RightButton, {}, QPoint(10, dlg->height() - 10));
    EXPECT_TRUE(menu->isVisible());
    // Hidden again so that the second visibility check can only be met by the key event.
    menu->hide();
    // The platform turns the Menu key into a keyboard context-menu event for the focused control.
    ShowAndActivate(*dlg);
    QWidget* focused = QApplication::focusWidget();
    // The event has to start at a child control: the menu then opens only if the event travels
    // from there up to the dialog.
    ASSERT_NE(focused, dlg.get());
    QContextMenuEvent menuKey(
        QContextMenuEvent::Keyboard, focused->rect().center(), focused->mapToGlobal(focused->rect().center()));
    QApplication::sendEvent(focused, &menuKey);
    EXPECT_TRUE(menu->isVisible());
    menu->hide();
}

TEST_F(WindowFurnitureTest, NoSystemMenuWhileACommandRuns)
{
    ShowAndActivate(*dlg);
    // With no busses, command 1006 ends up in a message box, which gives the hook below a moment
    // when the command is still running.
    sim::Splicer().busses.clear();
    // Starts as true, so the final check fails if the hook never ran.
    bool menuShown = true;
    prompts->onMessageBox = [&](const QString&) {
        QTest::mouseClick(dlg->windowHandle(), Qt::RightButton, {}, QPoint(10, 10));
        menuShown = dlg->SystemMenu()->isVisible();
    };
    dlg->OnCommand(1006);
    ASSERT_EQ(prompts->boxes.size(), 1u);
    EXPECT_FALSE(menuShown);
}

TEST_F(WindowFurnitureTest, TheAboutEntryOpensTheAboutBoxAndCloseEndsTheDialog)
{
    ShowAndActivate(*dlg);
    const QList<QAction*> entries = dlg->SystemMenu()->actions();
    entries[2]->trigger();
    // The recording prompts note the class name of the modal dialog, and `trigger` returns with
    // the main dialog still showing.
    EXPECT_EQ(prompts->modalDialogs, std::vector<QString>{QStringLiteral("CAboutDlg")});
    EXPECT_TRUE(dlg->isVisible());
    entries[0]->trigger();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
    // Still the one entry from the About command: closing asked for no further modal dialog.
    EXPECT_EQ(prompts->modalDialogs.size(), 1u);
}

TEST_F(WindowFurnitureTest, SystemCommandsCompareWithoutTheirLowFourBits)
{
    ShowAndActivate(*dlg);
    // Masking with 0xFFF0 turns 0x0013 and 0x001F into 0x0010, the About command, but 0x000F into
    // 0. The upper bits do count, so 0x0110 stays a different command.
    const std::pair<unsigned, bool> cases[] = {
        {0x0010, true}, {0x0013, true}, {0x001F, true}, {0x0020, false}, {0x0000, false}, {0x000F, false},
        {0x0110, false}, {0xF010, false},  // 0xF010: move, the window manager's
    };
    for (const auto& [id, opensAbout] : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << id);
        // The record builds up over calls, so it is emptied for each id.
        prompts->modalDialogs.clear();
        QString caption;
        // The hook holds a reference to this round's `caption` and is therefore set anew each
        // time. An empty caption afterwards means that no box was opened.
        prompts->onModal = [&](QDialog& box) { caption = box.windowTitle(); };
        dlg->OnSysCommand(id);
        EXPECT_EQ(prompts->modalDialogs,
            opensAbout ? std::vector<QString>{QStringLiteral("CAboutDlg")} : std::vector<QString>{});
        EXPECT_EQ(caption, opensAbout ? QStringLiteral("关于 Tarvel") : QString());
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_FALSE(dlg->isMinimized());
    }
}

TEST_F(WindowFurnitureTest, CloseCommandWaitsForARunningCommand)
{
    ShowAndActivate(*dlg);
    sim::Splicer().busses.clear();
    bool visibleAfterClose = false;
    prompts->onMessageBox = [&](const QString&) {
        // Asks for the close from inside the running command. The dialog must still be visible
        // here and may disappear only once OnCommand has returned.
        dlg->OnSysCommand(SC_CLOSE);
        visibleAfterClose = dlg->isVisible();
    };
    dlg->OnCommand(1006);
    EXPECT_TRUE(visibleAfterClose);
    EXPECT_FALSE(dlg->isVisible());
}

TEST_F(WindowFurnitureTest, MinimizedDialogPaintsItsIconCentred)
{
    ShowAndActivate(*dlg);
    dlg->OnSysCommand(SC_MINIMIZE);
    ASSERT_TRUE(dlg->isMinimized());
    // `grab` renders the widget into a pixmap itself, so the picture can be taken although the
    // window is minimized.
    const QImage shown = dlg->grab().toImage();
    const QImage icon = LoadProgramIcon().pixmap(kLargeIconSize, kLargeIconSize).toImage();
    // Uses the tested IconOrigin function with the dialog's present size, so the sample points
    // follow whatever size the minimized window has.
    const QPoint origin = IconOrigin(dlg->width(), dlg->height(), kLargeIconSize, kLargeIconSize);
    const QRgb background = dlg->palette().window().color().rgb();
    // The arc's white core at the icon's middle, the blue of its face, and background around it.
    EXPECT_EQ(shown.pixel(origin + QPoint(15, 15)), icon.pixel(15, 15));
    // Pins the icon's own pixel to white; otherwise the comparison above would also hold for two
    // equally blank pictures.
    EXPECT_EQ(icon.pixel(15, 15), qRgb(255, 255, 255));
    EXPECT_EQ(shown.pixel(origin + QPoint(6, 22)), icon.pixel(6, 22));
    // Offsets -1 and 32 are the columns just outside an icon that covers 0 to 31, so a shift of
    // the icon or a wrong size shows up here.
    EXPECT_EQ(shown.pixel(origin + QPoint(-1, 15)), background);
    EXPECT_EQ(shown.pixel(origin + QPoint(32, 15)), background);
    EXPECT_EQ(shown.pixel(0, 0), background);

    dlg->OnSysCommand(SC_RESTORE);
    EXPECT_FALSE(dlg->isMinimized());
    const QImage restored = dlg->grab().toImage();
    // The same point no longer has the icon's white after restoring: the icon is painted only in
    // the minimized state.
    EXPECT_NE(restored.pixel(origin + QPoint(15, 15)), icon.pixel(15, 15));
}

TEST_F(WindowFurnitureTest, IconsAreIcon128InBothSizes)
{
    const QIcon windowIcon = dlg->windowIcon();
    const QIcon dragIcon = dlg->OnQueryDragIcon();
    // Equal cache keys mean that both QIcon objects share the same contents, so the checks below
    // on the window icon hold for the drag icon too.
    EXPECT_EQ(windowIcon.cacheKey(), dragIcon.cacheKey());
    const QList<QSize> sizes = windowIcon.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    for (const int size : {16, 32}) {
        SCOPED_TRACE(size);
        const QImage image = windowIcon.pixmap(size, size).toImage();
        // QIcon may return a smaller pixmap than asked for but does not scale one up, so this
        // needs a real image of the size.
        EXPECT_EQ(image.size(), QSize(size, size));
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);  // rounded corner
        EXPECT_EQ(image.pixel(size / 2, size / 2), qRgb(255, 255, 255));
    }
}

TEST_F(WindowFurnitureTest, AboutBoxFollowsTemplate100)
{
    // Shown without a modal loop, so the test can read the layout directly. At the end, 235 / 55
    // is about 4.27, and the tolerance accepts ratios from about 3.67 to 4.87.
    CAboutDlg about(dlg.get());
    ShowAndActivate(about);
    EXPECT_EQ(about.windowTitle(), QStringLiteral("关于 Tarvel"));
    EXPECT_EQ(about.parentWidget(), dlg.get());
    const auto* icon = about.findChild<QLabel*>(QStringLiteral("staticIcon"));
    const auto* version = about.findChild<QLabel*>(QStringLiteral("staticVersion"));
    const auto* note = about.findChild<QLabel*>(QStringLiteral("staticNote"));
    const auto* ok = about.findChild<QPushButton*>(QStringLiteral("control1"));
    // Guards the pointers: a renamed or absent control stops the test here instead of crashing it
    // below.
    ASSERT_TRUE(icon && version && note && ok);
    EXPECT_EQ(icon->pixmap().size(), QSize(32, 32));
    EXPECT_EQ(icon->pixmap().toImage().pixel(15, 15), qRgb(255, 255, 255));
    EXPECT_EQ(version->text(), QStringLiteral("Tarvel 1.0 版"));
    EXPECT_FALSE(note->text().isEmpty());
    EXPECT_EQ(ok->text(), QStringLiteral("确定"));
    EXPECT_TRUE(ok->isDefault());
    EXPECT_EQ(QApplication::focusWidget(), ok);
    // Icon left of the two lines, one above the other, and the button at the right.
    EXPECT_LT(icon->geometry().right(), version->geometry().left());
    EXPECT_EQ(version->geometry().left(), note->geometry().left());
    EXPECT_LT(version->geometry().bottom(), note->geometry().top());
    EXPECT_LT(version->geometry().right(), ok->geometry().left());
    // The casts give the list one element type, as labels and button differ. Containment shows
    // that no control is cut off at the box's edge.
    for (const QWidget* control : {static_cast<const QWidget*>(icon), static_cast<const QWidget*>(version),
             static_cast<const QWidget*>(note), static_cast<const QWidget*>(ok)})
        EXPECT_TRUE(about.rect().contains(control->geometry())) << control->objectName().toStdString();
    // 235 x 55 dialog units keep their proportion.
    EXPECT_NEAR(double(about.width()) / about.height(), 235.0 / 55, 0.6);
}

TEST_F(WindowFurnitureTest, AboutBoxEndsByOkEscapeOrItsCloseBox)
{
    // The two key endings go to whichever widget has the focus, so they also depend on the box
    // giving its focus to a control when it opens.
    const std::pair<const char*, std::function<void(CAboutDlg&)>> endings[] = {
        {"Enter on 确定", [](CAboutDlg&) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); }},
        {"click on 确定",
            [](CAboutDlg& about) {
                QTest::mouseClick(about.findChild<QPushButton*>(QStringLiteral("control1")), Qt::LeftButton);
            }},
        {"Esc", [](CAboutDlg&) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); }},
        {"close box", [](CAboutDlg& about) { about.close(); }},
    };
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        // Each ending gets a new box, since the previous one has been closed.
        CAboutDlg about(dlg.get());
        ShowAndActivate(about);
        end(about);
        EXPECT_FALSE(about.isVisible());
    }
}

TEST_F(WindowFurnitureTest, TheAboutBoxRunsModallyOverTheDialogAndLeavesItAsItWas)
{
    // Comes first because it replaces `dlg`; a window shown or text set before it would belong to
    // the old dialog.
    UseRealPrompts();
    ShowAndActivate(*dlg);
    // A marker text, read back at the end to show that the box left the dialog's controls alone.
    dlg->SetDlgItemText(1003, QStringLiteral("before"));
    QString caption;
    // The box and its controls are gone once OnSysCommand returns: keep the focused control's name.
    QString focus;
    QWidget* parent = nullptr;
    const bool seen = WithModalWindow([&] { dlg->OnSysCommand(0x0013); },
        [&](QWidget& box) {
            caption = box.windowTitle();
            parent = box.parentWidget();
            if (const QWidget* focused = box.focusWidget())
                focus = focused->objectName();
            // Ends the modal loop, which lets OnSysCommand return.
            QTest::keyClick(&box, Qt::Key_Escape);
        });
    ASSERT_TRUE(seen);
    EXPECT_EQ(caption, QStringLiteral("关于 Tarvel"));
    EXPECT_EQ(parent, dlg.get());
    EXPECT_EQ(focus, QStringLiteral("control1"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(dlg->GetDlgItemText(1003), QStringLiteral("before"));
}

TEST_F(WindowFurnitureTest, ShowLabelReadsTheEditFirst)
{
    for (const QString& label : {QString(), QStringLiteral("V1.2 标签")}) {
        SCOPED_TRACE(label.toStdString());
        // Runs the fixture's set-up again, so each label starts with a new dialog and the count of
        // one box holds in the second round too.
        SetUp();
        dlg->findChild<QLineEdit*>(QStringLiteral("control1016"))->setText(label);
        dlg->OnCommand(1017);
        ASSERT_EQ(prompts->boxes.size(), 1u);
        EXPECT_EQ(prompts->boxes[0].text, label);
        EXPECT_EQ(prompts->boxes[0].icon, MessageIcon::None);
        // Only the edit was set, so an equal Label() shows that the command took the text over
        // before showing it.
        EXPECT_EQ(dlg->Label(), label);
        EXPECT_TRUE(sim::Calls().empty());
    }
}

TEST_F(WindowFurnitureTest, AnEmptyLabelShowsAnEmptyBoxCaptionedWithTheProgramName)
{
    UseRealPrompts();
    // The starting values differ from the expected ones, so the checks cannot pass on values that
    // were never read.
    QString caption, text = QStringLiteral("not read");
    QMessageBox::Icon icon = QMessageBox::Critical;
    int buttons = 0;
    const bool seen = WithModalWindow([&] { dlg->OnCommand(1017); },
        [&](QWidget& window) {
            auto* box = qobject_cast<QMessageBox*>(&window);
            // A failure leaves only this lambda; WithModalWindow then closes the window.
            ASSERT_NE(box, nullptr);
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = int(box->buttons().size());
            box->button(QMessageBox::Ok)->click();
        });
    ASSERT_TRUE(seen);
    EXPECT_EQ(caption, QStringLiteral("test_window"));
    EXPECT_EQ(text, QString());
    EXPECT_EQ(icon, QMessageBox::NoIcon);
    EXPECT_EQ(buttons, 1);
}

}  // namespace

namespace {

// The toolkit reads file names as UTF-8 and leaves out those that are not: the chooser says so
// under its list for each folder it shows, with such a name escaped, and says nothing where there
// are none.
TEST_F(WindowFurnitureTest, AChooserSaysWhichNamesItCannotShow)
{
    const TempFolder folder;
    const QString odd = FolderPath(folder, QStringLiteral("odd"));
    const QString plain = FolderPath(folder, QStringLiteral("plain"));
    ASSERT_TRUE(QDir().mkpath(odd) && QDir().mkpath(plain));
    for (const QByteArray& name : {QByteArray("caf\xe9.bin"), QByteArray("plain.bin")})
        std::fclose(std::fopen((QFile::encodeName(odd) + "/" + name).constData(), "wb"));
    // The chooser is given no folder and so starts in the working folder, which is process-wide
    // and has to be put back for later tests.
    const QString home = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(odd));
    QtPrompts prompts;
    QString inOdd;
    // Both flags start at the value that fails, so each check needs a real reading.
    bool shownInOdd = false;
    bool shownInPlain = true;
    ASSERT_TRUE(WithModalWindow([&] { prompts.ChooseFile(nullptr, {}); },
        [&](QWidget& chooser) {
            const QLabel* note = nullptr;
            // The note may appear only after the chooser has opened; qWaitFor keeps events running
            // while it looks.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return (note = chooser.findChild<QLabel*>(QStringLiteral("namesNotUtf8"))) != nullptr; }));
            shownInOdd = note->isVisible();
            inOdd = note->text();
            // Into the other folder as a person goes: its path typed and Enter.
            auto* name = chooser.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            name->setFocus();
            QTest::keyClicks(name, plain);
            QTest::keyClick(name, Qt::Key_Return);
            // The folder change must have arrived before the note is read again, or the old
            // folder's state would be seen.
            ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<QFileDialog&>(chooser).directory() == QDir(plain); }));
            shownInPlain = note->isVisible();
        }));
    QDir::setCurrent(home);
    EXPECT_TRUE(shownInOdd);
    // The byte 0xE9 before a dot is not valid UTF-8, so that name counts and is shown as \xE9,
    // while plain.bin does not: hence 1.
    EXPECT_TRUE(inOdd.startsWith(QStringLiteral("Names of files in this folder that are not UTF-8 (1, such as "
                                                "caf\\xE9.bin) cannot be shown or opened in this window: tarvel-cli")))
        << inOdd.toStdString();
    EXPECT_FALSE(shownInPlain);
}

// A chooser shows the title its command gives it, and starts in the folder it is given, or in the
// working folder without one.
TEST_F(WindowFurnitureTest, AChooserShowsItsTitleAndStartsInItsFolder)
{
    const TempFolder folder;
    const QString given = FolderPath(folder);
    const struct {
        QString startFolder;
        QString shown;
    } cases[] = {{given, given}, {QString(), QDir::currentPath()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startFolder.toStdString());
        QtPrompts prompts;
        QString title;
        QString shown;
        ASSERT_TRUE(WithModalWindow(
            [&] {
                prompts.ChooseFile(
                    nullptr, {.title = QStringLiteral("Program update for 001:002"), .startFolder = c.startFolder});
            },
            [&](QWidget& chooser) {
                // Only reads the chooser; WithModalWindow closes it afterwards.
                title = chooser.windowTitle();
                shown = static_cast<QFileDialog&>(chooser).directory().absolutePath();
            }));
        EXPECT_EQ(title, QStringLiteral("Program update for 001:002"));
        EXPECT_EQ(shown, c.shown);
    }
}

}  // namespace
