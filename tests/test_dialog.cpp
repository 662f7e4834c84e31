// SPDX-License-Identifier: Apache-2.0
#include "dialog/CommandBus.h"
#include "formats/Picture.h"
#include "sim/SimControl.h"
#include "support/CommandFixture.h"
#include "support/SimTranscript.h"
#include "usb/DeviceAddress.h"

#include <QAccessible>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <utility>

namespace {

// Drives the update dialog against a simulated splicer and checks the window, its scripted prompts
// and its D-Bus interface. A test arranges sim::Splicer(), sends a command by key, OnCommand or
// bus call, then compares the line, the boxes, the recorded USB calls and the signals. The
// fixtures build on one another: CommandBusTest starts a private daemon, ScriptedBusTest adds a
// listening caller, and HangingTransferTest adds a write that does not return. Dialog and caller
// share one thread, so waits must keep the event loop turning; checks made during a command run
// from a prompt hook or a timer.
class DialogTest : public DialogFixture {
protected:
    // Finds a control by its object name, so Control<QLabel>(1003) looks for "control1003". The
    // result is null when the name is absent or the widget is not a T, and the tests use it
    // unchecked: a renamed control shows up as a crash, not as a failed expectation.
    template <typename T> T* Control(int id) const { return dlg->findChild<T*>(QStringLiteral("control%1").arg(id)); }

    // Tests that send keys to QApplication::focusWidget() need this first, because that function
    // returns null while no window of the application is active. The assertion leaves only this
    // helper when it fails; the calling test goes on.
    void ShowAndActivate()
    {
        dlg->show();
        dlg->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    }
};

TEST_F(DialogTest, StartUpState)
{
    ShowAndActivate();
    Settle();
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Fusion Splicer Update Tool "));
    EXPECT_EQ(dlg->GetDlgItemText(1003), QString());
    EXPECT_EQ(dlg->GetDlgItemText(1005), QString());
    EXPECT_EQ(g_strStatus, QStringLiteral("设备未打开!"));
    EXPECT_EQ(Control<QPushButton>(1006)->text(), QStringLiteral("Program Update"));
    EXPECT_EQ(Control<QPushButton>(1010)->text(), QStringLiteral("Firmware Update"));
    EXPECT_TRUE(Control<QPushButton>(1006)->isDefault());
    EXPECT_EQ(QApplication::focusWidget(), Control<QPushButton>(1006));
    EXPECT_FALSE(Control<QLineEdit>(1016)->isVisible());
    const QProgressBar* bar = Control<QProgressBar>(1000);
    // The bar must stand at its lower bound, whatever that bound is, so the test does not tie
    // itself to zero.
    EXPECT_EQ(bar->value(), bar->minimum());
    EXPECT_LT(bar->minimum(), bar->maximum());  // not the busy animation
    EXPECT_TRUE(dlg->Label().isEmpty());
}

TEST_F(DialogTest, AScreenReaderHearsWhatEachControlIsAndTabMeetsNothingHidden)
{
    // The window has to be shown before the last loop: isVisible() is false for children of a
    // hidden window, and then each widget that Tab can reach would fail.
    dlg->show();
    const std::pair<const char*, QString> named[] = {
        {"control1000", QStringLiteral("Transfer progress")},
        {"control1003", QStringLiteral("Status")},
        {"control1005", QStringLiteral("Transfer status")},
        {"splicerLine", QStringLiteral("Splicer")},
        {"control1006", QStringLiteral("Program Update")},
        {"control1010", QStringLiteral("Firmware Update")},
    };
    for (const auto& [name, expected] : named) {
        // findChild gives null for a name that is gone, and the accessibility query then gives
        // null as well, so the assertion below reports the missing control by name before its text
        // is read.
        QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(dlg->findChild<QWidget*>(name));
        ASSERT_NE(reader, nullptr) << name;
        EXPECT_EQ(reader->text(QAccessible::Name), expected) << name;
    }
    // Every widget Tab can reach is one a person sees.
    for (const QWidget* widget : dlg->findChildren<QWidget*>())
        if (widget->focusPolicy() & Qt::TabFocus)
            EXPECT_TRUE(widget->isVisible()) << widget->objectName().toStdString();
}

TEST_F(DialogTest, LayoutFollowsTheTemplateInDialogUnits)
{
    // Relative placement survives any font: progress bar above the upper text, the buttons to
    // the right of it, the lower text below it, and everything inside the dialog.
    const QRect progress = Control<QWidget>(1000)->geometry();
    const QRect upper = Control<QWidget>(1003)->geometry();
    const QRect lower = Control<QWidget>(1005)->geometry();
    const QRect program = Control<QWidget>(1006)->geometry();
    const QRect firmware = Control<QWidget>(1010)->geometry();
    EXPECT_LT(progress.bottom(), upper.bottom());
    EXPECT_LT(upper.right(), program.left());
    EXPECT_LT(program.bottom(), firmware.top());
    EXPECT_LT(upper.bottom(), lower.top());
    EXPECT_EQ(program.left(), firmware.left());
    for (const QRect& r : {progress, upper, lower, program, firmware})
        EXPECT_TRUE(dlg->rect().contains(r));
    // 492 x 121 dialog units keep their proportion.
    EXPECT_NEAR(double(dlg->width()) / dlg->height(), (492.0 / 4) / (121.0 / 8) * 0.5, 1.2);
}

// The focus starts on 1006, as StartUpState checks. One Tab reaches 1010 and the second wraps
// round to 1006, so a third stop in the tab order would break one of the two expectations.
TEST_F(DialogTest, TabMovesBetweenTheTwoButtonsOnly)
{
    ShowAndActivate();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Control<QPushButton>(1010));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Control<QPushButton>(1006));
}

TEST_F(DialogTest, EnterRunsTheFocusedButtonsCommand)
{
    // With no bus to search, the command fails at opening the device and ends in one error box.
    // Many tests use this as the cheapest proof that a command ran, since it needs neither a file
    // nor a transfer.
    sim::Splicer().busses.clear();
    ShowAndActivate();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(prompts->BoxTexts(), std::vector<QString>{QStringLiteral("ERROR opening device!")});
    EXPECT_TRUE(dlg->isVisible());
}

TEST_F(DialogTest, EscapeEndsTheDialog)
{
    ShowAndActivate();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
}

TEST_F(DialogTest, CloseBoxEndsTheDialog)
{
    ShowAndActivate();
    dlg->close();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
}

// The edit 1016 is hidden, yet its text still takes part in the data exchange. IDOK must copy it
// into Label() before the dialog ends, which is why the label is compared after the window has
// closed.
TEST_F(DialogTest, OkCommandExchangesDataAndEndsTheDialog)
{
    ShowAndActivate();
    Control<QLineEdit>(1016)->setText(QStringLiteral("V1.2"));
    dlg->OnCommand(IDOK);
    EXPECT_EQ(dlg->Label(), QStringLiteral("V1.2"));
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
}

TEST_F(DialogTest, DataExchangeBothWaysKeepsAnEmptyLabelEmpty)
{
    // Following the MFC convention, true reads the controls into the dialog's data and false
    // writes the data back. Reading, writing and reading again would expose a conversion that
    // turns an empty text into something else, such as a zero or a blank.
    dlg->UpdateData(true);
    dlg->UpdateData(false);
    dlg->UpdateData(true);
    EXPECT_TRUE(dlg->Label().isEmpty());
    EXPECT_TRUE(Control<QLineEdit>(1016)->text().isEmpty());
}

TEST_F(DialogTest, DispatchOfKnownAndUnknownCommands)
{
    ShowAndActivate();
    sim::Splicer().busses.clear();
    // These identifiers cover a static text, the hidden edit, zero, a negative number and a
    // standard command the dialog does not handle. Neither a box nor a USB call may result, and
    // the window must stay open.
    for (const int unknown : {1001, 1003, 1016, 0, -1, ID_HELP}) {
        dlg->OnCommand(unknown);
        EXPECT_TRUE(prompts->boxes.empty()) << unknown;
        EXPECT_TRUE(sim::Calls().empty()) << unknown;
        EXPECT_TRUE(dlg->isVisible()) << unknown;
    }
    // Every update command opens the device, with or without a control of its own.
    for (const int update : {1006, 1010, 1002, 1004}) {
        // The call record and the boxes accumulate over commands. Both are emptied before each
        // one, so that front() is the first call of this command and the list holds its box alone.
        sim::ClearCalls();
        prompts->boxes.clear();
        dlg->OnCommand(update);
        EXPECT_EQ(prompts->BoxTexts(), std::vector<QString>{QStringLiteral("ERROR opening device!")}) << update;
        EXPECT_EQ(sim::Calls().front(), "usb_init") << update;
    }
}

// The hook runs inside the first command's message box, which is where a second command can arrive
// while one is running. Both OnCommand calls made there must return without having done anything;
// they run in the order they were sent once the first command has finished.
TEST_F(DialogTest, CommandArrivingDuringACommandWaitsForIt)
{
    sim::Splicer().busses.clear();
    std::vector<QString> order;
    prompts->onMessageBox = [&](const QString& text) {
        order.push_back(text);
        if (order.size() == 1) {
            EXPECT_TRUE(dlg->IsRunningCommand());
            dlg->OnCommand(1010);
            dlg->OnCommand(IDCANCEL);
            EXPECT_EQ(order.size(), 1u);  // neither has run yet
        }
    };
    dlg->show();
    dlg->OnCommand(1006);
    // No waiting is needed here: the outer OnCommand returns after the held commands have run too.
    // The two boxes belong to 1006 and 1010, and the cancel that followed them closed the window
    // without a box.
    EXPECT_EQ(order.size(), 2u);
    EXPECT_FALSE(dlg->isVisible());  // the held cancel ran last
}

TEST_F(DialogTest, ButtonsAreDisabledWhileACommandRuns)
{
    sim::Splicer().busses.clear();
    bool enabledDuringCommand = true;
    // The state is taken from within the error box, because OnCommand returns only when the
    // command is over and the buttons are enabled again. The flag starts as true so that a box
    // that did not appear fails the test.
    prompts->onMessageBox = [&](const QString&) { enabledDuringCommand = Control<QPushButton>(1010)->isEnabled(); };
    dlg->OnCommand(1006);
    EXPECT_FALSE(enabledDuringCommand);
    EXPECT_TRUE(Control<QPushButton>(1010)->isEnabled());
}

// The dialog keeps the text it was given apart from what the label shows. Reading the text back
// from the label would return "\n" where "\r" was set and so break code that compares or extends
// the status text.
TEST_F(DialogTest, StatusTextKeepsItsExactTextAndShowsCarriageReturnsAsLineBreaks)
{
    dlg->SetDlgItemText(1003, QStringLiteral("a\rb \r"));
    Settle();
    EXPECT_EQ(dlg->GetDlgItemText(1003), QStringLiteral("a\rb \r"));
    EXPECT_EQ(Control<QLabel>(1003)->text(), QStringLiteral("a\nb \n"));
}

TEST_F(DialogTest, ProgressRules)
{
    // One row sets a range, applies the positions in turn and then steps by one. The expected
    // values are those of the control's own model; how the Qt bar shows them is derived from the
    // same row further down.
    struct Case {
        const char* name;
        uint32_t lower, upper;
        bool range32;  // SetRange32 instead of SetRange
        std::vector<int64_t> positions;  // SetPos before stepping
        int steps;
        int expectedUpper, expectedPos;
    };
    // SetRange keeps 16 bits of a bound: 70000 & 0xFFFF is 4464, and 65536 becomes 0. Stepping
    // wraps instead of stopping: from 0 with an upper bound of 4799, step 4799 reaches the bound
    // and step 4800 returns to 0. SetRange32 keeps the bounds whole, so 100000 stays 100000.
    const Case cases[] = {
        {"bounds keep their low 16 bits", 0, 70000, false, {}, 0, 70000 & 0xFFFF, 0},
        {"65536 blocks make an empty range", 0, 65536, false, {}, 0, 0, 0},
        {"SetPos clamps above", 0, 100, false, {5000}, 0, 100, 100},
        {"SetPos clamps below", 10, 100, false, {-7}, 0, 100, 10},
        {"SetPos takes lengths beyond 31 bits", 0, 4, false, {0xFFFFFFFFLL}, 0, 4, 4},
        {"StepIt up to the bound", 0, 3, false, {0}, 3, 3, 3},
        {"StepIt past the bound restarts at the lower bound", 0, 4799, false, {0}, 4800, 4799, 0},
        {"StepIt past the bound with a non-zero lower bound", 5, 7, false, {7}, 1, 7, 5},
        {"SetRange32 keeps 65536", 0, 65536, true, {}, 0, 65536, 0},
        {"SetRange32 keeps 100000 and steps to its half", 0, 100000, true, {0}, 50000, 100000, 50000},
        {"SetRange32 past the bound restarts", 0, 100000, true, {100000}, 1, 100000, 0},
        {"SetRange32 clamps the position to a high lower bound", 70000, 80000, true, {5}, 0, 80000, 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a dialog of its own, because the range, position and step of one row would
        // otherwise carry over into the next.
        CTarvelDlg fresh(nullptr, std::make_unique<ScriptedPrompts>());
        // Progress() hands out a const reference, while the setters under test need a mutable one.
        auto& progress = const_cast<CProgressCtrl&>(fresh.Progress());
        if (c.range32)
            progress.SetRange32(int(c.lower), int(c.upper));
        else
            progress.SetRange(c.lower, c.upper);
        for (const int64_t position : c.positions)
            progress.SetPos(position);
        progress.SetStep(1);
        for (int i = 0; i < c.steps; ++i)
            progress.StepIt();
        EXPECT_EQ(progress.GetUpper(), c.expectedUpper);
        EXPECT_EQ(progress.GetPos(), c.expectedPos);
        Settle();
        const QProgressBar* bar = fresh.findChild<QProgressBar*>(QStringLiteral("control1000"));
        // Holds for the empty ranges too. QProgressBar shows its busy animation when minimum and
        // maximum are both 0, so a range such as 0 to 0 has to be given to the bar as something
        // wider.
        EXPECT_LT(bar->minimum(), bar->maximum());
        // The bar's minimum follows the same rule as the model: SetRange cuts the lower bound to
        // 16 bits and SetRange32 does not. Cutting 70000 here in the SetRange32 row would wrongly
        // expect 4464.
        const int shownLower = c.range32 ? int(c.lower) : int(c.lower & 0xFFFF);
        if (c.expectedUpper > shownLower) {
            EXPECT_EQ(bar->minimum(), shownLower);
            EXPECT_EQ(bar->maximum(), c.expectedUpper);
            EXPECT_EQ(bar->value(), c.expectedPos);
        } else {
            EXPECT_EQ(bar->value(), bar->minimum());  // empty, not busy
        }
    }
}

TEST_F(DialogTest, PixelsAreClippedToTheClientArea)
{
    // A COLORREF holds blue, green and red from the high byte down, the reverse of QRgb. So
    // 0x0000FF must come back as qRgb(255, 0, 0), and 0xFF0000 as qRgb(0, 0, 255).
    dlg->SetPixel(0, 0, 0x0000FF);  // red as a COLORREF
    dlg->SetPixel(dlg->width() - 1, 5, 0xFF0000);
    dlg->SetPixel(dlg->width(), 5, 0x00FF00);  // outside: dropped
    dlg->SetPixel(-1, 5, 0x00FF00);
    EXPECT_EQ(dlg->CanvasPixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(dlg->CanvasPixel(dlg->width() - 1, 5), qRgb(0, 0, 255));
    // Reading outside the canvas gives 0, alpha included. That differs from a black pixel, which
    // qRgb(0, 0, 0) makes opaque, so the check also tells "nothing there" from "painted black".
    EXPECT_EQ(dlg->CanvasPixel(dlg->width(), 5), 0u);
}

TEST_F(DialogTest, APictureGrowsTheDialogAndSurvivesRepaints)
{
    Picture picture{50, 100, 640, 480, std::vector<uint32_t>(640 * 480, 0xFF102030)};
    // The last pixel has a colour of its own, so finding it at the bottom right corner shows that
    // the whole picture was copied with the right row length. Picture pixels are in ARGB order,
    // unlike the COLORREF values that SetPixel takes.
    picture.pixels.back() = 0xFFABCDEF;
    // At the top of the screen, the window has the room the picture needs below it.
    dlg->move(0, 0);
    dlg->show();
    dlg->DrawPicture(picture);
    // The picture starts at (50, 100) and measures 640 by 480, so it needs 50 + 640 = 690 columns
    // and 100 + 480 = 580 rows. Its last pixel is therefore at (689, 579).
    EXPECT_GE(dlg->width(), 690);
    EXPECT_GE(dlg->height(), 580);
    dlg->repaint();
    EXPECT_EQ(dlg->CanvasPixel(50, 100), qRgb(0x10, 0x20, 0x30));
    EXPECT_EQ(dlg->CanvasPixel(689, 579), qRgb(0xAB, 0xCD, 0xEF));
    // On the screen the picture sits under the menu bar.
    const QImage shown = dlg->grab().toImage();
    // Canvas coordinates start below the menu bar and grabbed ones at the window's corner, so
    // CanvasOrigin() has to be added before the two can be compared.
    EXPECT_EQ(shown.pixel(QPoint(689, 579) + dlg->CanvasOrigin()), qRgb(0xAB, 0xCD, 0xEF));
}

TEST(PromptsTest, FiltersAndDefaultExtensions)
{
    // Filters are written as a name and its patterns separated by "|". With no patterns the name
    // passes through as it is; with them, "*.bmp;*.BMP" is appended in parentheses with a space
    // for the semicolon, which is the form Qt reads patterns from.
    const std::pair<const char*, const char*> filters[] = {
        {"", ""},
        {"bin Files (*.bin)||", "bin Files (*.bin)"},
        {"bitmap Files (*.bmp)||", "bitmap Files (*.bmp)"},
        {"位图文件(*.BMP)|*.bmp;*.BMP|", "位图文件(*.BMP) (*.bmp *.BMP)"},
    };
    for (const auto& [written, qt] : filters)
        EXPECT_EQ(QtFileFilter(QString::fromUtf8(written)), QString::fromUtf8(qt)) << written;
    // An extension is added only where the file name has none: "frame.dat" keeps its own, and the
    // dot in "dir.d" does not count because it belongs to a directory. "*.BMP" loses its wildcard
    // and keeps its case, and an empty extension adds nothing, not even a dot.
    const std::tuple<const char*, const char*, const char*> names[] = {
        {"/tmp/frame", "bin", "/tmp/frame.bin"},
        {"/tmp/frame.dat", "bin", "/tmp/frame.dat"},
        {"/tmp/pic", "*.BMP", "/tmp/pic.BMP"},
        {"/tmp/x", "", "/tmp/x"},
        {"/tmp/dir.d/name", "bmp", "/tmp/dir.d/name.bmp"},
    };
    for (const auto& [typed, extension, result] : names)
        EXPECT_EQ(WithDefaultExtension(typed, extension), QString::fromUtf8(result)) << typed;
}

TEST(PromptsTest, CaptionIsTheExecutableNameWithoutExtension)
{
    // The expected text is the name of the test program itself, so renaming the executable this
    // test is built into needs a change here.
    EXPECT_EQ(ApplicationName(), QStringLiteral("test_window"));
}

// A private session bus, so the test neither needs nor disturbs the user's.
class CommandBusTest : public CommandFixture {
protected:
    void SetUp() override
    {
        CommandFixture::SetUp();
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        // A skip leaves only this function. Fixtures derived from this one must ask IsSkipped()
        // after calling it, since m_address is still empty then; TearDown runs all the same.
        if (daemon.isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        // --nofork keeps the daemon as the direct child of m_daemon, so that kill() in TearDown
        // ends the daemon itself. --print-address makes it write its address to standard output,
        // which also signals that it can be connected to.
        m_daemon.start(
            daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        ASSERT_TRUE(m_daemon.waitForReadyRead(5000));
        // The address comes as a line of text; its line break has to go before the address is used
        // to connect.
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    void TearDown() override
    {
        // Qt keeps connections by name for the whole process. Without these calls the next test's
        // connectToBus with the same name would be handed the old connection, whose daemon is
        // gone.
        QDBusConnection::disconnectFromBus(QStringLiteral("dialog"));
        QDBusConnection::disconnectFromBus(QStringLiteral("caller"));
        m_daemon.kill();
        m_daemon.waitForFinished();
    }

    // The window's Command method called with `id`.
    static QDBusMessage CommandMessage(int id)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(kBusServiceName),
            QString::fromLatin1(kBusObjectPath), QString::fromLatin1(kBusInterface), QStringLiteral("Command"));
        message << id;
        return message;
    }

    QProcess m_daemon;
    QString m_address;
};

TEST_F(CommandBusTest, CommandsArriveAsIfFromAControl)
{
    sim::Splicer().busses.clear();
    // Register returns an empty text on success and the reason otherwise, so comparing with
    // QString() prints that reason when the test fails.
    auto* bus = new CommandBus(dlg.get());
    ASSERT_EQ(bus->Register(QDBusConnection::connectToBus(m_address, QStringLiteral("dialog"))), QString());
    QDBusConnection caller = QDBusConnection::connectToBus(m_address, QStringLiteral("caller"));
    // The calls are asynchronous because the dialog answers on this same thread: a blocking call
    // would wait for a reply that cannot be made until the call returns.
    const auto call = [&](int id) {
        const QDBusMessage message = CommandMessage(id);
        caller.asyncCall(message);
    };
    // 1001 names no command and goes first. Messages from one connection arrive in order, so a
    // single box after both calls, with the text of a command that found no device, belongs to
    // 1010.
    call(1001);
    call(1010);
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompts->boxes.size() == 1; }));
    EXPECT_EQ(prompts->boxes.front().text, QStringLiteral("ERROR opening device!"));
}

TEST_F(CommandBusTest, AnIdentifierThatNamesNoCommandIsRefusedAndIgnored)
{
    sim::Splicer().busses.clear();
    dlg->show();
    auto* bus = new CommandBus(dlg.get());
    ASSERT_EQ(bus->Register(QDBusConnection::connectToBus(m_address, QStringLiteral("dialog"))), QString());
    QDBusConnection caller = QDBusConnection::connectToBus(m_address, QStringLiteral("caller"));
    // Waits for the answer with the event loop running and gives the error's name, or an empty
    // text for a plain reply. The caller and the window take turns on this one thread during the
    // wait.
    const auto call = [&](int id) {
        const QDBusMessage message = CommandMessage(id);
        QDBusPendingCall reply = caller.asyncCall(message);
        EXPECT_TRUE(QTest::qWaitFor([&] { return reply.isFinished(); }));
        return reply.isError() ? reply.error().name() : QString();
    };
    for (const int unknown : {0, 1001, 4242, -1}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(call(unknown).toStdString(), kBusErrorUnknownCommand);
    }
    // A command answers nothing but runs: without a splicer it says so in its box.
    EXPECT_EQ(call(1010), QString());
    // The answer to a command does not mean that the command has finished, so the box has to be
    // waited for separately.
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompts->boxes.size() == 1; }));
    EXPECT_EQ(prompts->boxes.front().text, QStringLiteral("ERROR opening device!"));
    EXPECT_TRUE(dlg->isVisible());
}

}  // namespace

// What the window says on the bus of its own accord, in the order it arrives.
class BusListener : public QObject {
    Q_OBJECT
public:
    QStringList heard;  // "Busy=true", "Splicer=001:002", "SplicerSerial=", "Finished update done "

public slots:
    void PropertiesChanged(const QString&, const QVariantMap& changed, const QStringList&)
    {
        // A QVariantMap is walked in key order, so when one signal carries both, Splicer is noted
        // before SplicerSerial whatever order the window set them in. The expected lists in the
        // tests rely on that.
        for (auto property = changed.begin(); property != changed.end(); ++property)
            heard << property.key() + QLatin1Char('=') + property.value().toString();
    }
    void Finished(const QString& job, const QString& result, const QString& cause)
    {
        // The parts are joined with single spaces, so an empty cause leaves a blank at the end: a
        // successful update reads "Finished update done " and the expected texts need that blank.
        heard << QStringList{QStringLiteral("Finished"), job, result, cause}.join(QLatin1Char(' '));
    }
};

namespace {

// A script on the bus: the window's interface registered, a caller connected, and what the window
// says of its own accord heard by `listener`.
class ScriptedBusTest : public CommandBusTest {
protected:
    void SetUp() override
    {
        CommandBusTest::SetUp();
        // A skip in the base leaves no bus to connect to. Going on would fail the assertions below
        // and report a missing dbus-daemon as a failure instead of a skip.
        if (IsSkipped())
            return;
        bus = new CommandBus(dlg.get());
        ASSERT_EQ(bus->Register(QDBusConnection::connectToBus(m_address, QStringLiteral("dialog"))), QString());
        caller = QDBusConnection::connectToBus(m_address, QStringLiteral("caller"));
        // Both subscriptions are made before a test starts, so `heard` begins empty and then holds
        // what the window announces in order. The slots are named by SLOT() strings whose
        // parameter types must match the signal's arguments; if they do not, connect returns
        // false.
        ASSERT_TRUE(caller.connect(QString::fromLatin1(kBusServiceName), QString::fromLatin1(kBusObjectPath),
            QString::fromLatin1(kBusInterface), QStringLiteral("Finished"), &listener,
            SLOT(Finished(QString, QString, QString))));
        ASSERT_TRUE(caller.connect(QString::fromLatin1(kBusServiceName), QString::fromLatin1(kBusObjectPath),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"), &listener,
            SLOT(PropertiesChanged(QString, QVariantMap, QStringList))));
    }

    // `message` sent, and its answer waited for.
    QDBusPendingCall Send(const QDBusMessage& message)
    {
        // Runs the event loop until the reply is there, so it can also be used from a prompt hook
        // or a timer in the middle of a command. A timeout is reported but does not end the test;
        // the unfinished reply is still returned.
        QDBusPendingCall reply = caller.asyncCall(message);
        EXPECT_TRUE(QTest::qWaitFor([&] { return reply.isFinished(); }));
        return reply;
    }
    static QDBusMessage Method(const QString& name, const QVariantList& arguments = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(kBusServiceName),
            QString::fromLatin1(kBusObjectPath), QString::fromLatin1(kBusInterface), name);
        message.setArguments(arguments);
        return message;
    }
    static QDBusMessage Properties(const QString& verb, const QVariantList& arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(kBusServiceName),
            QString::fromLatin1(kBusObjectPath), QStringLiteral("org.freedesktop.DBus.Properties"), verb);
        // The standard Properties methods take the interface name as their first argument, so it
        // is put in front here: Get then needs just the property's name, and Set the name and the
        // value.
        message.setArguments(QVariantList{QString::fromLatin1(kBusInterface)} + arguments);
        return message;
    }
    // An answer as a test reads it: empty, or the error's name and message.
    static QString Said(const QDBusPendingCall& reply)
    {
        return reply.isError() ? reply.error().name() + QLatin1Char(' ') + reply.error().message() : QString();
    }

    // A method's answer: "ok", or the error's name.
    QString Call(const QString& method, const QVariantList& arguments = {})
    {
        const QDBusPendingCall reply = Send(Method(method, arguments));
        return reply.isError() ? reply.error().name() : QStringLiteral("ok");
    }
    // A property's value, or the error's name.
    QString Get(const char* property)
    {
        // The reply holds a variant inside a D-Bus variant, so it is unwrapped twice. Everything
        // is compared as text, which turns Busy into "true" or "false"; an error gives its name
        // instead and so cannot be taken for a value.
        const QDBusPendingReply<QDBusVariant> reply
            = Send(Properties(QStringLiteral("Get"), {QString::fromLatin1(property)}));
        return reply.isError() ? reply.error().name() : reply.value().variant().toString();
    }
    QString Set(const char* property, const QVariant& value)
    {
        // The value is wrapped in QDBusVariant because Set expects a variant as its third
        // argument; a bare string would give the message another signature.
        return Said(Send(Properties(
            QStringLiteral("Set"), {QString::fromLatin1(property), QVariant::fromValue(QDBusVariant(value))})));
    }

    CommandBus* bus = nullptr;
    // QDBusConnection has no default constructor. This one is unconnected and stands in until
    // SetUp assigns the real connection.
    QDBusConnection caller{QString()};
    BusListener listener;
};

TEST_F(ScriptedBusTest, AScriptLearnsWhenTheWindowIsBusyWhichSplicerItUsesAndHowEachJobEnded)
{
    const auto command = [&](int id) { caller.asyncCall(CommandMessage(id)); };
    // Signals reach the listener through the daemon, after the code that sent them has gone on.
    // Waiting for a running total keeps the stages apart: two entries for each change of splicer,
    // three for each job, so 2, 4, 7 and 10.
    const auto hear = [&](qsizetype count) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return listener.heard.size() >= count; })) << count;
    };
    EXPECT_EQ(Get("Busy"), QStringLiteral("false"));
    EXPECT_EQ(Get("Splicer"), QStringLiteral("001:002"));

    // The splicer unplugged and plugged in again between commands.
    const sim::BusLayout plugged = sim::Splicer().busses;
    sim::Splicer().busses.clear();
    dlg->LookForSplicers();
    hear(2);
    EXPECT_EQ(Get("Splicer"), QString());
    sim::Splicer().busses = plugged;
    dlg->LookForSplicers();
    hear(4);

    // A read-back that fails: while its box shows, the command still runs.
    sim::Splicer().failureResult = -EIO;
    // The reads go well three times and then fail more often than the transfer retries, so the job
    // ends as failed with the text for EIO instead of recovering.
    sim::Splicer().readFailures.push_back({3, 50});
    QStringList during;
    // The properties are asked for while the box is open, the one moment at which the command is
    // surely still running. Later boxes leave the first reading alone.
    prompts->onMessageBox = [&](const QString&) {
        if (during.isEmpty())
            during << Get("Busy") << Get("Splicer");
    };
    // An empty answer is a person cancelling the chooser; a file name, as pushed for the update
    // below, is one who picks that file.
    prompts->answers.push_back(std::nullopt);
    command(1012);
    hear(7);
    EXPECT_EQ(during, (QStringList{QStringLiteral("true"), QStringLiteral("001:002")}));
    EXPECT_EQ(Get("Busy"), QStringLiteral("false"));

    // An update that ends well, and then the splicer unplugged.
    sim::Splicer().readFailures.clear();
    prompts->answers.push_back(WriteFile(QStringLiteral("update.bin"), std::string(640, '\x21')));
    command(1006);
    hear(10);
    EXPECT_EQ(Get("Busy"), QStringLiteral("false"));

    // SplicerSerial is announced with each change of Splicer although it stays empty here, since
    // the simulated splicer has no serial. Each job gives Busy=true, its outcome and Busy=false in
    // that order, so a script that sees Busy=false has already been told the outcome.
    const QStringList expected{QStringLiteral("Splicer="), QStringLiteral("SplicerSerial="),
        QStringLiteral("Splicer=001:002"), QStringLiteral("SplicerSerial="), QStringLiteral("Busy=true"),
        QStringLiteral("Finished read-frame failed error reading!: every attempt failed (%1)")
            .arg(QString::fromLocal8Bit(std::strerror(EIO))),
        QStringLiteral("Busy=false"), QStringLiteral("Busy=true"), QStringLiteral("Finished update done "),
        QStringLiteral("Busy=false")};
    EXPECT_EQ(listener.heard, expected) << listener.heard.join(QLatin1Char('\n')).toStdString();
}

TEST_F(CommandBusTest, BusCommandsWaitingAreBoundedAndTheUsersCloseDropsThem)
{
    // A row sends a burst of commands from inside the first command's box. With 17 from the bus,
    // 16 wait and one is refused, so the boxes are 1 + 16 = 17. Pressing Esc drops the 16 and
    // leaves the first box alone. The 40 sent by the dialog itself run without a bound, 41 boxes
    // in all.
    struct Case {
        const char* name;
        bool fromBus;  // else from the dialog itself, as its buttons send them
        int sent;  // while a command runs
        bool escape;  // the user presses Esc after sending
        int refused;  // the last ones sent
        size_t boxes;  // each command run shows one: the running one and those that waited
        bool visible;
    };
    const Case cases[] = {
        // 16 is the bound the README promises, written out so that a changed constant is seen.
        {"16 from the bus wait and run, the 17th is refused", true, 17, false, 1, 17, true},
        {"Esc drops the bus commands still waiting", true, 17, true, 1, 1, false},
        {"the dialog's own commands are not bounded", false, 40, false, 0, 41, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes a fresh dialog for each row. It calls the base directly, since
        // CommandBusTest::SetUp would start the daemon a second time.
        DialogFixture::SetUp();
        sim::Splicer().busses.clear();
        auto* bus = new CommandBus(dlg.get());
        ASSERT_EQ(bus->Register(QDBusConnection::connectToBus(m_address, QStringLiteral("dialog"))), QString());
        QDBusConnection caller = QDBusConnection::connectToBus(m_address, QStringLiteral("caller"));
        std::vector<QDBusPendingCall> replies;
        bool sent = false;
        prompts->onMessageBox = [&](const QString&) {
            // The hook is called again for the box of each waiting command. Without this guard
            // every one of them would send another burst, and the dialog's own commands would go
            // on without end.
            if (std::exchange(sent, true))
                return;
            ASSERT_TRUE(dlg->IsRunningCommand());
            for (int i = 0; i < c.sent; ++i) {
                if (!c.fromBus) {
                    dlg->OnCommand(1006);
                    continue;
                }
                replies.push_back(caller.asyncCall(CommandMessage(1006)));
            }
            // Each bus call must have its answer before Esc is pressed, otherwise a command still
            // on its way could arrive after the waiting ones were dropped. For the dialog's own
            // commands the list is empty, and the wait is over at once.
            EXPECT_TRUE(QTest::qWaitFor([&] {
                return std::all_of(
                    replies.begin(), replies.end(), [](const QDBusPendingCall& r) { return r.isFinished(); });
            }));
            if (c.escape)
                QTest::keyClick(dlg.get(), Qt::Key_Escape);
        };
        dlg->show();
        dlg->OnCommand(1006);
        Settle();
        ASSERT_EQ(replies.size(), size_t(c.fromBus ? c.sent : 0));
        for (size_t i = 0; i < replies.size(); ++i) {
            SCOPED_TRACE(i);
            // The refused calls are the last ones sent. With 17 replies and one refusal, index 16
            // alone must carry the busy error and 0 to 15 must not.
            const bool refused = i >= replies.size() - size_t(c.refused);
            EXPECT_EQ(replies[i].isError(), refused);
            if (refused) {
                EXPECT_EQ(replies[i].error().name(), QString::fromLatin1(kBusErrorBusy));
            }
        }
        EXPECT_EQ(prompts->boxes.size(), c.boxes);
        EXPECT_EQ(dlg->isVisible(), c.visible);
        EXPECT_FALSE(dlg->IsRunningCommand());
        // The dialog goes before its connection is closed. Both names must then be released, or
        // the next row would be given the old connections, with the service name still held there.
        dlg.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("dialog"));
        QDBusConnection::disconnectFromBus(QStringLiteral("caller"));
    }
}

// A transfer whose sixth write (data block 5 of 10) hangs until the test ends the hang: whatever
// the test sees meanwhile, it saw before the splicer answered.
class HangingTransferTest : public ScriptedBusTest {
protected:
    void SetUp() override
    {
        ScriptedBusTest::SetUp();
        if (IsSkipped())
            return;
        // Five writes succeed, the header and data blocks 1 to 4, and the sixth, block 5, hangs.
        // The time given is ten minutes for each attempt the transfer may make, far longer than a
        // test takes, so that EndHangs() is what ends it.
        sim::Splicer().writeFailures.push_back({.afterSuccesses = 5,
            .attempts = 1,
            .neverCompletes = true,
            .hangFor = std::chrono::milliseconds(kTransferAttempts * 600000)});
        dlg->installEventFilter(&paints);
        dlg->show();
    }

    // Runs `during` once the line says that the splicer has not answered block 5: from a timer,
    // inside the window's own wait, while the command runs.
    void WhileTheSplicerHangs(const std::function<void()>& during)
    {
        // Polls the line every 20 ms. The callback is copied because this function returns before
        // the timer fires, but what the callback captures by reference must live until the command
        // has ended. If the line does not show the wait, the callback does not run, so tests note
        // that it did in a flag such as sawTheHang.
        auto* watch = new QTimer(dlg.get());
        QObject::connect(watch, &QTimer::timeout, watch, [this, watch, during] {
            if (!dlg->SplicerLineText().contains(QStringLiteral("waiting for the splicer")))
                return;
            // Stopped before the callback runs: `during` turns the event loop itself, and a timer
            // still active would call it a second time from within. Deleting is left to the event
            // loop because this is the timer's own signal.
            watch->stop();
            during();
            watch->deleteLater();
        });
        watch->start(20);
    }

    bool HangUnderWay() const
    {
        // The hanging call is the newest entry for as long as nothing follows it, so this tells
        // that the transfer has made no further USB call. rfind with position 0 tests for a
        // prefix.
        const std::vector<std::string>& calls = sim::Calls();
        return !calls.empty() && calls.back().rfind("hanging usb_bulk_", 0) == 0;
    }

    struct PaintCounter : QObject {
        int painted = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            // Adds 1 for a paint event and 0 for others. Returning false lets the event go on to
            // the dialog; returning true would swallow it, and the window would stop working.
            painted += event->type() == QEvent::Paint;
            return false;
        }
    };

    PaintCounter paints;
};

TEST_F(HangingTransferTest, TheWindowAnswersRepaintsAndSaysTheWaitWhileTheSplicerHangsAndStopsOnTheBus)
{
    const QString path = WriteFile(QStringLiteral("u.bin"), std::string(640, 'u'));  // 10 blocks
    EXPECT_EQ(Call(QStringLiteral("Stop")).toStdString(), kBusErrorNoTransfer) << "no transfer runs yet";
    bool sawTheHang = false;
    WhileTheSplicerHangs([&] {
        sawTheHang = true;
        EXPECT_TRUE(QRegularExpression(
            QStringLiteral("^001:002  program update  waiting for the splicer to answer block 5 of 10: "
                           "\\d+:\\d\\d so far, up to 0:50 per attempt$"))
                        .match(dlg->SplicerLineText())
                        .hasMatch())
            << dlg->SplicerLineText().toStdString();
        EXPECT_EQ(Get("Busy"), QStringLiteral("true"));
        EXPECT_TRUE(Get("SplicerLine").contains(QStringLiteral("waiting for the splicer")));
        // The count is taken before update() and then waited on to rise, so that a paint from
        // before the hang cannot pass for a repaint during it.
        const int painted = paints.painted;
        dlg->update();
        EXPECT_TRUE(QTest::qWaitFor([&] { return paints.painted > painted; })) << "the window repaints";
        // Stop is answered at once, while the attempt is still open. It does not cut the attempt
        // short: the line changes to "stopping", and the transfer ends when the splicer answers or
        // the attempt runs out.
        EXPECT_EQ(Call(QStringLiteral("Stop")), QStringLiteral("ok"));
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("^001:002  program update  stopping: the splicer has up to \\d+:\\d\\d "
                                              "to answer this attempt$"))
                .match(dlg->SplicerLineText())
                .hasMatch())
            << dlg->SplicerLineText().toStdString();
        // All of it before the splicer answered.
        EXPECT_TRUE(HangUnderWay()) << sim::Calls().back();
        sim::EndHangs();
    });
    Run(1006, {path});
    ASSERT_TRUE(sawTheHang);
    // Stopped before the next attempt of block 5; the splicer released and closed, the window open.
    EXPECT_EQ(BulkWrites().size(), 6u);
    EXPECT_EQ(
        dlg->SplicerLineText(), QStringLiteral("Stopped at block 5 of 10 (40 %): 001:002 holds an incomplete update"));
    EXPECT_EQ(sim::Calls().back(), "usb_close -> 0");
    EXPECT_TRUE(prompts->boxes.empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.heard.contains(QStringLiteral("Busy=false")); }));
    EXPECT_EQ(listener.heard,
        (QStringList{QStringLiteral("Busy=true"), QStringLiteral("Finished update stopped stopped by Stop on D-Bus"),
            QStringLiteral("Busy=false")}));
    EXPECT_TRUE(dlg->isVisible());
}

TEST_F(HangingTransferTest, StopOnTheBusEndsARunningTransferBeforeItsNextAttempt)
{
    // Removes the hanging write that SetUp arranged. The millisecond per transfer makes the update
    // last long enough for the timer to act in the middle of it.
    sim::Reset();  // no hang: a splicer that answers every transfer in a millisecond
    sim::Splicer().latency = std::chrono::milliseconds(1);
    const QString path = WriteFile(QStringLiteral("big.bin"), std::string(1 << 20, 'b'));  // 16384 blocks
    QString answer;
    auto* watch = new QTimer(dlg.get());
    QObject::connect(watch, &QTimer::timeout, watch, [&] {
        // Stops only once some blocks have gone, so that the stop meets a running transfer and not
        // its beginning.
        if (!dlg->IsTransferring() || dlg->Progress().GetPos() < 10)
            return;
        watch->stop();
        answer = Call(QStringLiteral("Stop"));
    });
    watch->start(5);
    Run(1006, {path});
    EXPECT_EQ(answer, QStringLiteral("ok"));
    const QRegularExpressionMatch stopped
        = QRegularExpression(QStringLiteral("^Stopped at block (\\d+) of 16384 \\(\\d+ %\\): 001:002 holds an "
                                            "incomplete update$"))
              .match(dlg->SplicerLineText());
    ASSERT_TRUE(stopped.hasMatch()) << dlg->SplicerLineText().toStdString();
    // The transfers that were made are the block before the stop and the header.
    EXPECT_EQ(BulkWrites().size(), stopped.captured(1).toULongLong());
    EXPECT_LT(BulkWrites().size(), 16384u);
    EXPECT_EQ(sim::Calls().back(), "usb_close -> 0");
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.heard.contains(QStringLiteral("Busy=false")); }));
    EXPECT_TRUE(listener.heard.contains(QStringLiteral("Finished update stopped stopped by Stop on D-Bus")));
    EXPECT_TRUE(dlg->isVisible());
}

TEST_F(HangingTransferTest, TheCloseBoxAsksAndTheDefaultAnswerGoesOn)
{
    struct Case {
        const char* name;
        int command;
        QString question;
        QString stoppedLine;
    };
    // The same five successes stop the two jobs at different blocks: an update spends one on its
    // header and hangs at block 5, while a read-back has no header and hangs at block 6. Five of
    // 4800 blocks is below one percent, hence "0 %".
    const Case cases[] = {
        {"an update", 1006,
            QStringLiteral("Stop the update of 001:002? It will hold an incomplete update until it is updated again."),
            QStringLiteral("Stopped at block 5 of 10 (40 %): 001:002 holds an incomplete update")},
        {"a read-back", 1012, QStringLiteral("Stop reading the frame from 001:002? Nothing of it will be saved."),
            QStringLiteral("Stopped at block 6 of 4800 (0 %): nothing was saved")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        (c.command == 1012 ? sim::Splicer().readFailures : sim::Splicer().writeFailures)
            .push_back({.afterSuccesses = 5,
                .attempts = 1,
                .neverCompletes = true,
                .hangFor = std::chrono::milliseconds(600000)});
        // The simulator's reset does not touch the prompts or the listener. Both keep entries from
        // the row before, which would satisfy or spoil the checks below.
        prompts->stopQuestions.clear();
        listener.heard.clear();
        int answers = 0;
        // The first question, brought by Esc, is answered with "go on" and the second, brought by
        // the close box, with "stop". The row thus shows that declining leaves the transfer as it
        // was and that it can be asked again.
        prompts->onStopQuestion = [&] { return ++answers == 2; };  // go on, then stop
        WhileTheSplicerHangs([&] {
            QTest::keyClick(dlg.get(), Qt::Key_Escape);
            EXPECT_TRUE(dlg->SplicerLineText().contains(QStringLiteral("waiting for the splicer")))
                << "going on changes nothing";
            dlg->reject();  // the close box
            EXPECT_TRUE(QRegularExpression(
                QStringLiteral(
                    "^001:002  (program update|frame read-back)  stopping: the splicer has up to \\d+:\\d\\d "
                    "to answer this attempt$"))
                            .match(dlg->SplicerLineText())
                            .hasMatch())
                << dlg->SplicerLineText().toStdString();
            // The stop was accepted but the attempt is still open, so the line's "stopping"
            // describes a wait and not an end. The hang is ended after this check, which lets the
            // command return.
            EXPECT_TRUE(HangUnderWay());
            sim::EndHangs();
        });
        if (c.command == 1006)
            Run(1006, {WriteFile(QStringLiteral("u.bin"), std::string(640, 'u'))});
        else
            dlg->OnCommand(1012);  // no chooser: nothing was read whole
        EXPECT_EQ(prompts->stopQuestions, (std::vector<QString>{c.question, c.question}));
        EXPECT_EQ(dlg->SplicerLineText(), c.stoppedLine);
        EXPECT_EQ(sim::Calls().back(), "usb_close -> 0");
        EXPECT_TRUE(prompts->boxes.empty());
        Settle();
        EXPECT_TRUE(dlg->isVisible()) << "the window never closes itself when a transfer ends";
        const QString finished = QStringLiteral("Finished %1 stopped stopped in the window")
                                     .arg(c.command == 1012 ? QStringLiteral("read-frame") : QStringLiteral("update"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return listener.heard.contains(finished); }))
            << listener.heard.join(QLatin1Char('\n')).toStdString();
    }
}

// The Stop button beside the two: enabled only while a transfer runs and no stop is under way; its
// access key and a press found by its accessible name bring the close box's question.
TEST_F(HangingTransferTest, TheStopButtonAsksTheCloseBoxsQuestionOnlyWhileATransferRuns)
{
    QPushButton* stop = nullptr;
    // The button is found by its accessible name, the way assistive software finds it. If no
    // button carries that name, the pointer stays null and the assertion below ends the test.
    for (QPushButton* button : dlg->findChildren<QPushButton*>())
        if (button->accessibleName() == QStringLiteral("Stop the transfer"))
            stop = button;
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->text(), QStringLiteral("St&op"));
    EXPECT_FALSE(stop->isEnabled()) << "no transfer runs";
    // Qt does not press a button whose access key is shared with another shortcut of the window,
    // so Alt+O must belong to no menu in the bar.
    for (const QAction* menu : dlg->MenuBar()->actions())
        EXPECT_NE(QKeySequence::mnemonic(menu->text()), QKeySequence::mnemonic(stop->text())) << "a key of its own";
    const QWidget* firmware = dlg->findChild<QPushButton*>(QStringLiteral("control1010"));
    EXPECT_GT(stop->y(), firmware->geometry().bottom());
    EXPECT_EQ(stop->geometry().size(), firmware->size());
    EXPECT_EQ(stop->x(), firmware->x());

    int answers = 0;
    prompts->onStopQuestion = [&] { return ++answers == 2; };  // go on, then stop
    bool sawTheHang = false;
    WhileTheSplicerHangs([&] {
        sawTheHang = true;
        EXPECT_TRUE(stop->isEnabled());
        // Shortcuts work in the active window only, and this runs inside the command's own wait,
        // where the window may not have been activated yet.
        dlg->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
        QTest::keyClick(dlg.get(), Qt::Key_O, Qt::AltModifier);
        // An access key presses the button as a click would, a moment later.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !prompts->stopQuestions.empty(); })) << "its access key asks";
        EXPECT_TRUE(stop->isEnabled()) << "going on changes nothing";
        stop->setFocus();
        QTest::keyClick(stop, Qt::Key_Space);
        // No waiting is needed this time: Space goes straight to the focused button, and the
        // question is asked and answered before keyClick returns. This second answer is "stop",
        // which disables the button while the stop is pending.
        EXPECT_EQ(prompts->stopQuestions.size(), 2u) << "a press asks";
        EXPECT_FALSE(stop->isEnabled()) << "a stop is under way";
        EXPECT_TRUE(dlg->SplicerLineText().startsWith(QStringLiteral("001:002  program update  stopping: ")));
        sim::EndHangs();
    });
    Run(1006, {WriteFile(QStringLiteral("u.bin"), std::string(640, 'u'))});
    ASSERT_TRUE(sawTheHang);
    const QString question
        = QStringLiteral("Stop the update of 001:002? It will hold an incomplete update until it is updated again.");
    EXPECT_EQ(prompts->stopQuestions, (std::vector<QString>{question, question}));
    EXPECT_EQ(
        dlg->SplicerLineText(), QStringLiteral("Stopped at block 5 of 10 (40 %): 001:002 holds an incomplete update"));
    EXPECT_FALSE(stop->isEnabled());
}

// The question whether to stop may stay open while the bus stops the transfer or the transfer ends;
// the answer that comes after that changes nothing.
TEST_F(HangingTransferTest, WhatHappensWhileTheWindowAsksOutweighsTheAnswer)
{
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        bool answer;  // true: stop
        QString lineStart;
        QString finished;
    };
    // In the first row the bus stops the transfer while the question is open, so "go on" comes too
    // late and the outcome names the bus. In the second the transfer completes under the open
    // question, so "stop" finds nothing to stop and the outcome stays "done".
    const Case cases[] = {
        {"the bus stops it, and the answer is to go on", [this] { EXPECT_TRUE(dlg->StopTransfer()); }, false,
            QStringLiteral("Stopped at block 5 of 10 (40 %)"),
            QStringLiteral("Finished update stopped stopped by Stop on D-Bus")},
        {"it ends, and the answer is to stop",
            [this] {
                sim::EndHangs();
                // Waits inside the question until the transfer is over. Without that the answer
                // could still meet a running transfer and really stop it.
                EXPECT_TRUE(QTest::qWaitFor([&] { return !dlg->IsTransferring(); }));
            },
            true, QStringLiteral("Done: "), QStringLiteral("Finished update done ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        sim::Splicer().writeFailures.push_back(
            {.afterSuccesses = 5, .attempts = 1, .neverCompletes = true, .hangFor = std::chrono::milliseconds(600000)});
        prompts->stopQuestions.clear();
        listener.heard.clear();
        prompts->onStopQuestion = [&] {
            c.meanwhile();
            return c.answer;
        };
        WhileTheSplicerHangs([&] {
            dlg->reject();
            // Needed by the first row, where the splicer still hangs after the stop and the
            // command could not return. In the second row the hang has already been ended from
            // within the question.
            sim::EndHangs();
        });
        Run(1006, {WriteFile(QStringLiteral("u.bin"), std::string(640, 'u'))});
        EXPECT_EQ(prompts->stopQuestions.size(), 1u);
        EXPECT_TRUE(dlg->SplicerLineText().startsWith(c.lineStart)) << dlg->SplicerLineText().toStdString();
        EXPECT_EQ(sim::Calls().back(), "usb_close -> 0");
        EXPECT_TRUE(QTest::qWaitFor([&] { return listener.heard.contains(c.finished); }))
            << listener.heard.join(QLatin1Char('\n')).toStdString();
        EXPECT_FALSE(dlg->IsTransferring());
    }
}

// Built on CommandFixture alone, because the stop is tested by calling StopTransfer() and no bus
// daemon is needed.
class EndedTransferTest : public CommandFixture { };

// However a transfer ended, nothing is left of it to stop: Esc closes the window as it does between
// commands, without a question, and the bus's Stop finds no transfer.
TEST_F(EndedTransferTest, EscClosesTheWindowWithoutAQuestionAndStopFindsNothing)
{
    const QString frame = Path(QStringLiteral("frame.bin"));
    struct Case {
        const char* name;
        int command;
        std::function<void()> arrange;
        bool stopOnTheBus;  // once ten blocks have gone
        QString lineStart;
    };
    const Case cases[] = {
        {"an update sent whole", 1006, [] {}, false, QStringLiteral("Done: ")},
        {"an update the splicer failed", 1006,
            [] {
                sim::Splicer().failureResult = -ENODEV;
                sim::Splicer().writeFailures.push_back({3, 50});
            },
            false, QStringLiteral("Failed ")},
        {"an update stopped on the bus", 1006, [] { sim::Splicer().latency = std::chrono::milliseconds(1); }, true,
            QStringLiteral("Stopped at block ")},
        {"a frame read back and saved", 1012, [] {}, false, QStringLiteral("Read 300 KiB from 001:002")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Run again for each row, so that Esc and the result are tested on a dialog that has not
        // been closed by the row before. The row's own arrangement of the simulator comes after
        // it.
        SetUp();
        c.arrange();
        dlg->show();
        int stopsTaken = 0;
        auto* stopper = new QTimer(dlg.get());
        QObject::connect(stopper, &QTimer::timeout, stopper, [&] {
            if (!dlg->IsTransferring() || dlg->Progress().GetPos() < 10)
                return;
            stopper->stop();
            // StopTransfer() returns whether there was a transfer to stop, so the sum counts the
            // stops accepted. It must be 1 in the row that stops and 0 in the others, where the
            // timer is not started.
            stopsTaken += dlg->StopTransfer();
        });
        if (c.stopOnTheBus)
            stopper->start(5);
        if (c.command == 1012)
            Run(1012, {frame});
        else
            Run(c.command, {WriteFile(QStringLiteral("u.bin"), std::string(1 << 20, 'u'))});
        // These three assertions make sure that the row reached the ending it names, with the
        // window still open. Without them the Esc check could pass after a transfer that had not
        // taken place.
        ASSERT_EQ(stopsTaken, c.stopOnTheBus ? 1 : 0);
        ASSERT_TRUE(dlg->SplicerLineText().startsWith(c.lineStart)) << dlg->SplicerLineText().toStdString();
        ASSERT_TRUE(dlg->isVisible());

        EXPECT_FALSE(dlg->IsTransferring());
        QTest::keyClick(dlg.get(), Qt::Key_Escape);
        // The message is evaluated only when the expectation fails, that is when there is a
        // question; front() is therefore not called on an empty list.
        EXPECT_TRUE(prompts->stopQuestions.empty()) << prompts->stopQuestions.front().toStdString();
        EXPECT_FALSE(dlg->isVisible());
        EXPECT_EQ(dlg->result(), QDialog::Rejected);
        EXPECT_FALSE(dlg->StopTransfer());
    }
}

TEST_F(ScriptedBusTest, ACancelledChooserEndsTheJobStoppedBeforeBusyTurnsFalse)
{
    // The device is opened before the file is asked for, so cancelling the chooser still has to
    // close it. That is why the test looks for usb_close although nothing was sent.
    Run(1006, {std::nullopt});
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.heard.contains(QStringLiteral("Busy=false")); }));
    EXPECT_EQ(listener.heard,
        (QStringList{QStringLiteral("Busy=true"), QStringLiteral("Finished update stopped no file was chosen"),
            QStringLiteral("Busy=false")}));
    // Busy turns false once the splicer is closed; only the look at the buses after a command follows.
    const std::vector<std::string>& calls = sim::Calls();
    // Searched from the end, so this is the last close. The range from rbegin() to it holds the
    // calls made afterwards, which may only be those of a search of the buses.
    const auto closed = std::find(calls.rbegin(), calls.rend(), "usb_close -> 0");
    ASSERT_NE(closed, calls.rend());
    EXPECT_TRUE(std::all_of(calls.rbegin(), closed, [](const std::string& call) {
        return call.starts_with("usb_find_") || call == "usb_init";
    })) << calls.back();
}

TEST_F(ScriptedBusTest, TheSecondOfTwoSplicersIsChosenInTheWindowOrOverTheBus)
{
    // One bus with two default entries. The simulator numbers devices from 002, so they are
    // 001:002 and 001:003; an entry's place in the list decides its address, which later changes
    // of the list rely on.
    sim::Splicer().busses = {{sim::DeviceEntry{}, sim::DeviceEntry{}}};
    const auto set = [&](const QString& splicer) { return Set("Splicer", splicer); };
    dlg->LookForSplicers();
    EXPECT_EQ(dlg->SplicerLineText(), QStringLiteral("2 splicers: 001:002 is used (the Splicer menu chooses another)"));

    EXPECT_EQ(set(QStringLiteral("001:003")), QString());
    EXPECT_EQ(dlg->SplicerLineText(), QStringLiteral("Splicer 001:003 ready"));
    EXPECT_EQ(bus->Splicer(), QStringLiteral("001:003"));
    // Unplugged, the chosen splicer is waited for: the buttons use no other.
    sim::Splicer().busses = {{sim::DeviceEntry{}}};
    dlg->LookForSplicers();
    EXPECT_EQ(dlg->SplicerLineText(), QStringLiteral("Splicer 001:003 is not connected"));
    sim::ClearCalls();
    dlg->OnCommand(1006);
    EXPECT_EQ(prompts->BoxTexts().back(), QStringLiteral("ERROR opening device!"));
    // No open at all, although 001:002 is plugged in: a chosen splicer that is away must not be
    // replaced by another, or the update would go to the wrong device.
    EXPECT_TRUE(CallsStartingWith("usb_open").empty());
    // Back, beside a splicer another program holds.
    sim::Splicer().busses = {{sim::DeviceEntry{.claimResult = -EBUSY}, sim::DeviceEntry{}}};
    dlg->LookForSplicers();

    sim::ClearCalls();
    Run(1006, {WriteFile(QStringLiteral("u.bin"), std::string(200, 'u'))});
    EXPECT_EQ(CallsStartingWith("usb_open"), std::vector<std::string>{"usb_open 4711:2221 001:003 -> ok"});

    // The method reports why a choice was refused, with the error's name and message. Writing the
    // property makes the same choice without telling, so the check after a refused write looks at
    // ChosenSplicer() instead.
    const auto choose
        = [&](const QString& splicer) { return Said(Send(Method(QStringLiteral("ChooseSplicer"), {splicer}))); };
    EXPECT_EQ(choose(QStringLiteral("001:009")),
        QString::fromLatin1(kBusErrorNoSuchSplicer) + QStringLiteral(" splicer 001:009 is not connected"));
    EXPECT_EQ(choose(QStringLiteral("1-3")),
        QString::fromLatin1(kBusErrorNoSuchSplicer)
            + QStringLiteral(" '1-3' is not BUS:DEV, serial=TEXT or port=PATH"));
    EXPECT_EQ(set(QStringLiteral("001:009")), QString()) << "a property write carries no error";
    EXPECT_EQ(dlg->ChosenSplicer(), ParseSplicerChoice("001:003")) << "a refused choice changes nothing";

    // In the window: the Splicer menu offers both, each with what a press would meet, and the first found.
    QMenu* menu = dlg->MenuBar()->findChild<QMenu*>(QStringLiteral("splicerMenu"));
    ASSERT_NE(menu, nullptr);
    // The menu is filled when it is about to open. Emitting the signal has that done without
    // showing a popup, which would wait for a person.
    emit menu->aboutToShow();
    QStringList offered;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator())
            offered << action->text() + (action->isChecked() ? QStringLiteral(" *") : QString());
    EXPECT_EQ(offered,
        (QStringList{
            QStringLiteral("&First Found"), QStringLiteral("001:002 (busy)"), QStringLiteral("001:003 (ready) *")}));
    menu->actions().front()->trigger();
    // An empty choice means the first splicer found. The next line chooses 001:003 again, so that
    // the binding below has a different choice to override.
    EXPECT_FALSE(dlg->ChosenSplicer());
    EXPECT_EQ(set(QStringLiteral("001:003")), QString());

    // A window that --device bound keeps its splicer, and its menu says so.
    dlg->BindSplicer(*ParseSplicerChoice("001:002"));
    EXPECT_EQ(choose(QStringLiteral("001:003")),
        QString::fromLatin1(kBusErrorNoSuchSplicer)
            + QStringLiteral(" this window was started with --device 001:002 and keeps that splicer"));
    emit menu->aboutToShow();
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().front()->text(), QStringLiteral("Bound to 001:002 by --device"));
    EXPECT_FALSE(menu->actions().front()->isEnabled());
}

// The Splicer menu's items as a test reads them: the chosen one ends in " *".
QStringList Offered(QMenu* menu)
{
    // Rebuilds the items as opening the menu would, so the result is what a person would see now.
    // Separators are left out, which makes positions in this list differ from positions in
    // menu->actions().
    emit menu->aboutToShow();
    QStringList offered;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator())
            offered << action->text() + (action->isChecked() ? QStringLiteral(" *") : QString());
    return offered;
}

// The plugs a command saw pass are in the Splicer menu as soon as its outcome is on the line, not
// at the next look of the interval.
TEST_F(ScriptedBusTest, TheSplicerMenuFollowsThePlugsRightAfterAnOutcome)
{
    QMenu* menu = dlg->MenuBar()->findChild<QMenu*>(QStringLiteral("splicerMenu"));
    ASSERT_NE(menu, nullptr);
    const sim::DeviceEntry first{};
    sim::Splicer().busses = {{first, sim::DeviceEntry{.serial = "SN-C1"}}};
    dlg->LookForSplicers();
    ASSERT_EQ(Offered(menu),
        (QStringList{QStringLiteral("&First Found *"), QStringLiteral("001:002 (ready)"),
            QStringLiteral("SN-C1 (001:003) (ready)")}));
    // While the window last looked, SN-C1 went and SN-D4 came.
    sim::Splicer().busses = {{first, sim::DeviceEntry{0x1234, 0x5678, true}, sim::DeviceEntry{.serial = "SN-D4"}}};
    Run(1006, {WriteFile(QStringLiteral("u.bin"), std::string(640, 'u'))});
    ASSERT_TRUE(dlg->SplicerLineText().startsWith(QStringLiteral("Done: "))) << dlg->SplicerLineText().toStdString();
    // A single turn, not a timed wait: the menu must be up to date through the command's own
    // ending. Waiting longer would let the regular look at the buses hide a missing update.
    QCoreApplication::processEvents();  // one turn of the event loop
    EXPECT_EQ(Offered(menu),
        (QStringList{QStringLiteral("&First Found *"), QStringLiteral("001:002 (ready)"),
            QStringLiteral("SN-D4 (001:004) (ready)")}));
    EXPECT_TRUE(dlg->SplicerLineText().startsWith(QStringLiteral("Done: "))) << "the outcome stays";
}

// A splicer chosen in the menu is kept by its serial: away, it is waited for and no other is used;
// plugged in again at another address, the line and every command follow it, each command opening
// the address the serial has at that moment.
TEST_F(ScriptedBusTest, AChosenSerialIsFollowedAcrossAReplugAndNoOtherSplicerIsUsedMeanwhile)
{
    const sim::DeviceEntry named{.serial = "SN-B7", .port = "1-1.3"};
    const sim::DeviceEntry plain{};  // 001:003 throughout, its port 1-2
    const sim::DeviceEntry other{0x1234, 0x5678, true};  // no splicer: it holds a device number
    QMenu* menu = dlg->MenuBar()->findChild<QMenu*>(QStringLiteral("splicerMenu"));
    ASSERT_NE(menu, nullptr);
    const QString update = WriteFile(QStringLiteral("u.bin"), std::string(640, 'u'));
    // Tells whether the line reports the finished update to the given splicer. The name is escaped
    // because it contains parentheses, which would otherwise form a group; the digest and the time
    // vary, so just their form is checked.
    const auto doneTo = [&](const char* splicer) {
        return QRegularExpression(
            QStringLiteral("^Done: program update, 640 bytes \\(10 blocks, sha256 [0-9a-f]{12}\\) "
                           "to %1 in \\d+\\.\\d s$")
                .arg(QRegularExpression::escape(QLatin1String(splicer))))
            .match(dlg->SplicerLineText())
            .hasMatch();
    };

    sim::Splicer().busses = {{named, plain}};
    dlg->LookForSplicers();
    EXPECT_EQ(dlg->SplicerLineText(),
        QStringLiteral("2 splicers: SN-B7 (001:002) is used (the Splicer menu chooses another)"));
    EXPECT_EQ(Get("Splicer"), QStringLiteral("001:002"));
    EXPECT_EQ(Get("SplicerSerial"), QStringLiteral("SN-B7"));
    ASSERT_EQ(Offered(menu),
        (QStringList{QStringLiteral("&First Found *"), QStringLiteral("SN-B7 (001:002) (ready)"),
            QStringLiteral("001:003 (ready)")}));
    // Position 1 in the menu is a separator, so position 2 is SN-B7 although Offered() lists it
    // second. Choosing it stores the serial and not the address 001:002, which is what lets the
    // choice survive a replug.
    menu->actions().at(2)->trigger();
    EXPECT_EQ(dlg->ChosenSplicer(), ParseSplicerChoice("serial=SN-B7"));
    EXPECT_EQ(dlg->SplicerLineText(), QStringLiteral("Splicer SN-B7 (001:002) ready"));

    // Away: the line says so, and neither command opens the splicer that is there.
    sim::Splicer().busses = {{other, plain}};
    dlg->LookForSplicers();
    EXPECT_EQ(dlg->SplicerLineText(), QStringLiteral("Splicer serial SN-B7 is not connected"));
    EXPECT_EQ(Get("Splicer"), QString());
    EXPECT_EQ(Get("SplicerSerial"), QString());
    // The chosen splicer keeps its checked entry while it is away, marked as not connected, so the
    // menu still shows what the window is waiting for.
    EXPECT_EQ(Offered(menu),
        (QStringList{QStringLiteral("&First Found"), QStringLiteral("001:003 (ready)"),
            QStringLiteral("serial SN-B7 (not connected) *")}));
    sim::ClearCalls();
    for (const int command : {1006, 1012})
        dlg->OnCommand(command);
    EXPECT_EQ(prompts->BoxTexts(),
        (std::vector<QString>{QStringLiteral("ERROR opening device!"), QStringLiteral("ERROR opening device!")}));
    EXPECT_TRUE(CallsStartingWith("usb_open").empty());
    EXPECT_TRUE(sim::Splicer().received.empty());

    // Back at another address: the line, the bus and the update follow it there.
    sim::Splicer().busses = {{other, plain, named}};
    dlg->LookForSplicers();
    EXPECT_EQ(dlg->SplicerLineText(), QStringLiteral("Splicer SN-B7 (001:004) ready"));
    EXPECT_EQ(Get("Splicer"), QStringLiteral("001:004"));
    EXPECT_EQ(Get("SplicerSerial"), QStringLiteral("SN-B7"));
    sim::ClearCalls();
    Run(1006, {update});
    EXPECT_EQ(CallsStartingWith("usb_open"), std::vector<std::string>{"usb_open 4711:2221 001:004 -> ok"});
    EXPECT_FALSE(sim::Splicer().received.empty());
    EXPECT_TRUE(doneTo("SN-B7 (001:004)")) << dlg->SplicerLineText().toStdString();

    // Moved again with no look between: the command finds it where it is now.
    sim::Splicer().busses = {{other, plain, other, named}};
    sim::ClearCalls();
    Run(1006, {update});
    EXPECT_EQ(CallsStartingWith("usb_open"), std::vector<std::string>{"usb_open 4711:2221 001:005 -> ok"});
    EXPECT_TRUE(doneTo("SN-B7 (001:005)")) << dlg->SplicerLineText().toStdString();

    // While the outcome stays on the line, the menu goes by what the looks that go on find.
    sim::Splicer().busses = {{other, named}};
    const QStringList now{QStringLiteral("&First Found"), QStringLiteral("SN-B7 (001:003) (ready) *")};
    // Nothing here asks for a look, so the test waits for the window's own regular one; the minute
    // is an upper limit. Offered() is called anew at each poll, as the menu is rebuilt on opening.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Offered(menu) == now; }, 60000)) << Offered(menu).join(u'|').toStdString();
    EXPECT_TRUE(doneTo("SN-B7 (001:005)")) << dlg->SplicerLineText().toStdString();
    // A choice looks at the buses first: 001:004 is a splicer only since the last look.
    sim::Splicer().busses = {{other, plain, named}};
    const auto choose
        = [&](const QString& splicer) { return Said(Send(Method(QStringLiteral("ChooseSplicer"), {splicer}))); };
    const QString refused = QString::fromLatin1(kBusErrorNoSuchSplicer) + QLatin1Char(' ');
    struct Case {
        const char* splicer;
        QString said;
        // What is chosen once this row is done. A refused choice keeps the one before it, so the
        // rows build on each other and cannot be reordered without changing this column.
        std::optional<SplicerChoice> chosen;  // after it
    };
    const Case cases[] = {
        {"001:004", QString(), ParseSplicerChoice("001:004")},
        {"001:005", refused + QStringLiteral("splicer 001:005 is not connected"), ParseSplicerChoice("001:004")},
        {"serial=SN-X9", refused + QStringLiteral("no splicer with serial SN-X9 is connected"),
            ParseSplicerChoice("001:004")},
        {"port=1-9", refused + QStringLiteral("no splicer with port 1-9 is connected"), ParseSplicerChoice("001:004")},
        {"port=1-1.3", QString(), ParseSplicerChoice("port=1-1.3")},
        {"serial=SN-B7", QString(), ParseSplicerChoice("serial=SN-B7")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.splicer);
        EXPECT_EQ(choose(QLatin1String(c.splicer)), c.said);
        EXPECT_EQ(dlg->ChosenSplicer(), c.chosen);
    }
    EXPECT_TRUE(doneTo("SN-B7 (001:005)")) << "the outcome stays until the next command";
    // A serial that two splicers share names neither.
    sim::Splicer().busses = {{named, sim::DeviceEntry{.serial = "SN-B7"}}};
    EXPECT_EQ(choose(QStringLiteral("serial=SN-B7")),
        refused + QStringLiteral("serial SN-B7 is shared by more than one splicer, at ports 1-1.3, 1-2"));

    // The bus heard the serial with each splicer the line named.
    const QStringList heard = listener.heard.filter(QRegularExpression(QStringLiteral("^Splicer")));
    // The first eight entries are four pairs: found at 002, gone, back at 004, moved to 005. The
    // choices made afterwards add further entries that this check leaves out.
    EXPECT_EQ(heard.mid(0, 8),
        (QStringList{QStringLiteral("Splicer=001:002"), QStringLiteral("SplicerSerial=SN-B7"),
            QStringLiteral("Splicer="), QStringLiteral("SplicerSerial="), QStringLiteral("Splicer=001:004"),
            QStringLiteral("SplicerSerial=SN-B7"), QStringLiteral("Splicer=001:005"),
            QStringLiteral("SplicerSerial=SN-B7")}))
        << heard.join(u'\n').toStdString();
}

TEST_F(CommandBusTest, ANameAnotherWindowHoldsIsRefusedWithWhoHoldsIt)
{
    auto* first = new CommandBus(dlg.get());
    ASSERT_EQ(first->Register(QDBusConnection::connectToBus(m_address, QStringLiteral("dialog"))), QString());
    CTarvelDlg second(nullptr, std::make_unique<ScriptedPrompts>());
    // The second window registers under the connection name "caller" because connecting as
    // "dialog" again would return the first window's connection, which already owns the service
    // name. TearDown also closes "caller".
    const QString reason
        = (new CommandBus(&second))->Register(QDBusConnection::connectToBus(m_address, QStringLiteral("caller")));
    // Both connections are this process's.
    EXPECT_EQ(reason, QStringLiteral("process %1 holds it").arg(QCoreApplication::applicationPid()));
}

TEST(CommandBusWithoutBus, RegisteringOnADisconnectedBusIsNotAFailureOfTheDialog)
{
    CTarvelDlg dlg(nullptr, std::make_unique<ScriptedPrompts>());
    auto* bus = new CommandBus(&dlg);
    // Connecting to a socket that does not exist gives an unconnected QDBusConnection and no
    // exception. Register has to notice that and return the reason as text, so that a desktop
    // without a session bus still gets a working window.
    EXPECT_EQ(bus->Register(QDBusConnection::connectToBus(
                  QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("nowhere"))),
        QStringLiteral("not connected to a session bus"));
}

}  // namespace

#include "test_dialog.moc"
