// SPDX-License-Identifier: Apache-2.0
// The window menu, the About box, the minimized icon and command 1017.

#include "dialog/WindowFurniture.h"

#include "dialog/AboutDlg.h"
#include "dialog/DialogTemplate.h"
#include "dialog/TarvelDlg.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QPainter>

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
