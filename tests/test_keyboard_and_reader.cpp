// SPDX-License-Identifier: Apache-2.0
// The window by keyboard and through a screen reader: every menu and item has an access key of its
// own in each language, Tab meets what shows and nothing else, the focused button wears a ring
// that shows, and the accessibility tree names each control and holds nothing hidden.

#include "dialog/DialogTemplate.h"
#include "dialog/Language.h"
#include "formats/Picture.h"
#include "support/DialogFixture.h"

#include <QAccessible>
#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>

namespace {

class KeyboardAndReaderTest : public DialogFixture {
protected:
    void TearDown() override
    {
        ::unsetenv("LANGUAGE");
        ApplyWindowLanguage(QStringLiteral("C"));
        DialogFixture::TearDown();
    }

    // A fresh window in `language`, as `Tarvel --lang` makes it.
    void UseLanguage(const char* language)
    {
        ApplyWindowLanguage(QString::fromLatin1(language));
        auto scripted = std::make_unique<ScriptedPrompts>();
        prompts = scripted.get();
        dlg = std::make_unique<CTarvelDlg>(nullptr, std::move(scripted));
    }

    static void ShowAndActivate(QWidget& window)
    {
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // What a screen reader says for the control that has the focus.
    QString FocusedName() const
    {
        QAccessibleInterface* focused = QAccessible::queryAccessibleInterface(dlg.get())->focusChild();
        return focused ? focused->text(QAccessible::Name) : QString();
    }

    QPushButton* Button(int id) const { return dlg->findChild<QPushButton*>(QStringLiteral("control%1").arg(id)); }
};

// Whether the button, as it shows now, has the ring all along its edge.
bool Ringed(QAbstractButton* button)
{
    const QImage shot = button->grab().toImage();
    const QRgb ring = button->palette().color(QPalette::Active, QPalette::Highlight).rgb();
    const int right = shot.width() - 1;
    const int bottom = shot.height() - 1;
    for (const QPoint edge : {QPoint(0, bottom / 2), QPoint(1, bottom / 2), QPoint(right, bottom / 2),
             QPoint(right / 2, 0), QPoint(right / 2, bottom)})
        if (shot.pixel(edge) != ring)
            return false;
    return true;
}

TEST_F(KeyboardAndReaderTest, EveryMenuAndItemHasAnAccessKeyOfItsOwnAndWorksByKeyboardInEachLanguage)
{
    // The Splicer menu's splicers, "001:002 (ready)", are reached by the arrow keys.
    const QRegularExpression address(QStringLiteral("^\\d{3}:\\d{3}\\b"));
    for (const char* language : {"C", "en", "zh_CN"}) {
        SCOPED_TRACE(language);
        UseLanguage(language);
        const auto expectKeysOfTheirOwn = [&](const QList<QAction*>& actions) {
            QList<QKeySequence> keys;
            for (const QAction* action : actions) {
                if (action->isSeparator() || address.match(action->text()).hasMatch())
                    continue;
                SCOPED_TRACE(action->text().toStdString());
                const QKeySequence key = QKeySequence::mnemonic(action->text());
                EXPECT_FALSE(key.isEmpty());
                EXPECT_FALSE(keys.contains(key));
                keys << key;
            }
        };
        const QList<QAction*> menus = dlg->MenuBar()->actions();
        ASSERT_EQ(menus.size(), 3);
        expectKeysOfTheirOwn(menus);
        for (const QAction* menu : menus) {
            emit menu->menu()->aboutToShow();  // the Splicer menu fills as it opens
            expectKeysOfTheirOwn(menu->menu()->actions());
        }

        // Alt and the Tools menu's key, then an item's key, run its command.
        ShowAndActivate(*dlg);
        QTest::keyClick(dlg.get(), Qt::Key_T, Qt::AltModifier);
        QMenu* tools = menus[0]->menu();
        ASSERT_TRUE(tools->isVisible());
        QTest::keyClick(tools, Qt::Key_W);
        EXPECT_EQ(prompts->BoxTexts(),
            std::vector<QString>{TrQ("There is no converted picture to save: convert a 24-bit BMP picture first.")});
        // Ctrl+H opens the history.
        QTest::keyClick(dlg.get(), Qt::Key_H, Qt::ControlModifier);
        QWidget* history = dlg->findChild<QWidget*>(QStringLiteral("historyWindow"));
        ASSERT_NE(history, nullptr);
        EXPECT_TRUE(history->isVisible());
        history->close();
    }
}

TEST_F(KeyboardAndReaderTest, TheFocusedButtonWearsARingThatShowsAndNothingElseChanges)
{
    ShowAndActivate(*dlg);
    const QSize size = dlg->size();
    const QRect program = Button(1006)->geometry();
    EXPECT_TRUE(Ringed(Button(1006)));
    EXPECT_FALSE(Ringed(Button(1010)));
    QTest::keyClick(Button(1006), Qt::Key_Tab);
    EXPECT_FALSE(Ringed(Button(1006)));
    EXPECT_TRUE(Ringed(Button(1010)));
    EXPECT_EQ(dlg->size(), size);
    EXPECT_EQ(Button(1006)->geometry(), program);
    EXPECT_EQ(Button(1006)->text(), QStringLiteral("Program Update"));

    // A box's buttons draw the same way.
    std::unique_ptr<QMessageBox> box = MakeMessageBox(dlg.get(), QStringLiteral("error writing"), MessageIcon::None);
    EXPECT_EQ(box->button(QMessageBox::Ok)->style(), Button(1006)->style());
}

TEST_F(KeyboardAndReaderTest, TabAndAScreenReaderMeetWhatShowsByItsNameAndNothingHidden)
{
    struct Case {
        const char* name;
        bool picture;  // one larger than the window can show, so that it scrolls
        QStringList tabOrder;
    };
    const Case cases[] = {
        {"idle", false, {QStringLiteral("Program Update"), QStringLiteral("Firmware Update")}},
        {"a picture that scrolls", true,
            {QStringLiteral("Program Update"), QStringLiteral("Firmware Update"), QStringLiteral("Picture")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        dlg->SetGrowthLimit(dlg->size());
        ShowAndActivate(*dlg);
        if (c.picture)
            dlg->DrawPicture(Picture{50, 100, 640, 480, std::vector<uint32_t>(640 * 480, 0xFF808080)});

        // Each control by its role and name, and no node a person cannot see (a closed menu is the
        // menu bar's affair). The hidden field 1016 is not there at all.
        std::vector<std::pair<QAccessible::Role, QString>> met;
        const QObject* hiddenField = dlg->findChild<QObject*>(QStringLiteral("control1016"));
        const std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
            for (int i = 0; i < node->childCount(); ++i) {
                QAccessibleInterface* child = node->child(i);
                ASSERT_NE(child, nullptr);
                if (qobject_cast<QMenu*>(child->object()))
                    continue;
                EXPECT_NE(child->object(), hiddenField);
                EXPECT_FALSE(child->state().invisible) << child->text(QAccessible::Name).toStdString();
                met.emplace_back(child->role(), child->text(QAccessible::Name));
                walk(child);
            }
        };
        walk(QAccessible::queryAccessibleInterface(dlg.get()));
        const std::pair<QAccessible::Role, QString> named[] = {
            {QAccessible::ProgressBar, QStringLiteral("Transfer progress")},
            {QAccessible::StaticText, QStringLiteral("Status")},
            {QAccessible::StaticText, QStringLiteral("Transfer status")},
            {QAccessible::StaticText, QStringLiteral("Splicer")},
            {QAccessible::Button, QStringLiteral("Program Update")},
            {QAccessible::Button, QStringLiteral("Firmware Update")},
        };
        for (const auto& control : named)
            EXPECT_NE(std::find(met.begin(), met.end(), control), met.end()) << control.second.toStdString();

        // Tab goes round what shows, in the template's order, the picture last when it scrolls.
        for (const QString& name : c.tabOrder + QStringList{c.tabOrder.first()}) {
            EXPECT_EQ(FocusedName(), name);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
    }
}

// Where no key or click reaches the window (a Wayland compositor passes none of a script's on),
// an assistive tool closes it as the window menu's Close does, and is answered before any question.
TEST_F(KeyboardAndReaderTest, AnAssistiveToolClosesTheWindowAsTheWindowMenuDoes)
{
    ShowAndActivate(*dlg);
    QAccessibleActionInterface* actions = QAccessible::queryAccessibleInterface(dlg.get())->actionInterface();
    ASSERT_NE(actions, nullptr);
    ASSERT_TRUE(actions->actionNames().contains(QStringLiteral("Close")));
    actions->doAction(QStringLiteral("Close"));
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dlg->isVisible(); }));
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
}

}  // namespace
