// SPDX-License-Identifier: Apache-2.0
// The window menu, the About box, the minimized icon and command 1017.

#include "dialog/WindowFurniture.h"

#include "dialog/AboutDlg.h"
#include "dialog/DialogTemplate.h"
#include "dialog/TarvelDlg.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPainter>

namespace {

// The window as a screen reader meets it: the controls that show. The template's hidden field
// (1016) only carries the label to the data exchange; Qt would list it, hidden, all the same.
class ShownControls : public QAccessibleWidget {
public:
    explicit ShownControls(QWidget* window)
        : QAccessibleWidget(window, QAccessible::Dialog)
    {
    }
    int childCount() const override { return int(Shown().size()); }
    QAccessibleInterface* child(int index) const override
    {
        const QWidgetList shown = Shown();
        return index >= 0 && index < shown.size() ? QAccessible::queryAccessibleInterface(shown[index]) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        return child ? int(Shown().indexOf(qobject_cast<QWidget*>(child->object()))) : -1;
    }
    // The window menu's Close, for an assistive tool or a script that reaches the window only over
    // AT-SPI: a Wayland compositor passes no key or click of theirs on. It asks what Esc asks.
    QStringList actionNames() const override { return QAccessibleWidget::actionNames() << CloseAction(); }
    QString localizedActionName(const QString& name) const override
    {
        return name == CloseAction() ? TrQ("Close") : QAccessibleWidget::localizedActionName(name);
    }
    void doAction(const QString& name) override
    {
        // Later, from the event loop: a question it asks must not hold up the caller's answer.
        if (name == CloseAction())
            QMetaObject::invokeMethod(widget(), &QWidget::close, Qt::QueuedConnection);
        else
            QAccessibleWidget::doAction(name);
    }

private:
    static QString CloseAction() { return QStringLiteral("Close"); }
    QWidgetList Shown() const
    {
        QWidgetList shown;
        for (QObject* object : widget()->children())
            if (auto* control = qobject_cast<QWidget*>(object);
                control && !control->isWindow() && !control->isHidden() && !qobject_cast<QMenu*>(control))
                shown << control;
        return shown;
    }
};

QAccessibleInterface* WindowAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String("CTarvelDlg") && object && object->isWidgetType())
        return new ShownControls(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

QPoint IconOrigin(int clientWidth, int clientHeight, int iconWidth, int iconHeight)
{
    return QPoint((clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2);
}

// The window manager owns the real window menu; this one stands in for it on a right click or
// the Menu key, and sends its system commands as the real one would.
void CTarvelDlg::SetUpSystemMenu()
{
    m_sysMenu = new QMenu(this);
    m_sysMenu->addAction(TrQ("Close"))->setData(SC_CLOSE);
    if (const QString strAboutMenu = LoadString(IDS_ABOUTBOX); !strAboutMenu.isEmpty()) {
        m_sysMenu->addSeparator();
        m_sysMenu->addAction(strAboutMenu)->setData(IDM_ABOUTBOX);
    }
    connect(m_sysMenu, &QMenu::triggered, this, [this](QAction* entry) { OnSysCommand(entry->data().toUInt()); });
}

void CTarvelDlg::ExposeShownControlsOnly()
{
    static const bool installed = (QAccessible::installFactory(WindowAccessible), true);
    (void)installed;
}

void CTarvelDlg::contextMenuEvent(QContextMenuEvent* event)
{
    // Between commands only: nothing else reaches the dialog while a command runs.
    if (m_bRunningCommand)
        return;
    m_sysMenu->popup(event->globalPos());
}

void CTarvelDlg::OnSysCommand(unsigned id)
{
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout(this);
        m_prompts->DoModal(dlgAbout);
        return;
    }
    // What is left of the default handling here; moving and sizing belong to the window manager.
    switch (id & 0xFFF0) {
    case SC_CLOSE:
        close();
        break;  // the cancel path, held while a command runs
    case SC_MINIMIZE:
        showMinimized();
        break;
    case SC_RESTORE:
        showNormal();
        break;
    default:
        break;
    }
}

void CTarvelDlg::PaintMinimized(QPainter& painter)
{
    painter.fillRect(rect(), palette().window());
    const QPoint origin = IconOrigin(width(), height(), kLargeIconSize, kLargeIconSize);
    m_hIcon.paint(&painter, QRect(origin, QSize(kLargeIconSize, kLargeIconSize)));
}

QIcon CTarvelDlg::OnQueryDragIcon() const { return m_hIcon; }

void CTarvelDlg::OnShowLabel()
{
    UpdateData(true);
    MessageBox(m_strLabel);
}
