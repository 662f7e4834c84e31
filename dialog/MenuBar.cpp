// SPDX-License-Identifier: Apache-2.0
// The menu bar: every service command and the history a menu away, and the manual.

#include "dialog/DialogTemplate.h"
#include "dialog/HistoryWindow.h"
#include "dialog/TarvelDlg.h"
#include "dialog/WindowFurniture.h"
#include "formats/Catalogue.h"
#include "ui_TarvelDlg.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QUrl>

#include <initializer_list>

namespace {

struct ToolEntry {
    int id;  // 0: a separator
    const char* text;
};

// In the order a technician works: a frame from the splicer and its views, a picture for it, the
// firmware image.
constexpr ToolEntry kTools[] = {
    {1012, N_("&Read Frame from Splicer...")},
    {1013, N_("Show Frame in &Grey...")},
    {1014, N_("Show Frame as &Packed Pixels...")},
    {1015, N_("Save Frame as &BMP...")},
    {0, nullptr},
    {1007, N_("&Convert Picture...")},
    {1008, N_("Save Picture as Ra&w Bytes...")},
    {1009, N_("Save Picture as C &Text...")},
    {0, nullptr},
    {1011, N_("Prepare &Firmware Image...")},
};

}  // namespace

void CTarvelDlg::SetUpMenuBar()
{
    m_menuBar = new QMenuBar(this);
    m_menuBar->setObjectName(QStringLiteral("menuBar"));
    QMenu* tools = m_menuBar->addMenu(TrQ("&Tools"));
    for (const ToolEntry& entry : kTools) {
        if (entry.id == 0) {
            tools->addSeparator();
            continue;
        }
        QAction* action = tools->addAction(TrQ(entry.text));
        action->setData(entry.id);
        const int id = entry.id;
        connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
        m_commandActions.push_back(action);
    }
    tools->addSeparator();
    QAction* history = tools->addAction(TrQ("&History..."));
    history->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    history->setObjectName(QStringLiteral("historyAction"));
    connect(history, &QAction::triggered, this, &CTarvelDlg::ShowHistory);
    QMenu* splicers = m_menuBar->addMenu(TrQ("&Splicer"));
    splicers->setObjectName(QStringLiteral("splicerMenu"));
    connect(splicers, &QMenu::aboutToShow, this, [this, splicers] { m_splicerWatch.FillMenu(splicers); });
    m_splicerWatch.FillMenu(splicers);
    QMenu* help = m_menuBar->addMenu(TrQ("&Help"));
    QAction* manual = help->addAction(TrQ("Tarvel &Manual"));
    manual->setShortcut(QKeySequence::HelpContents);
    connect(manual, &QAction::triggered, this, &CTarvelDlg::OpenManual);
    connect(help->addAction(TrQ("&About Tarvel")), &QAction::triggered, this, [this] { OnSysCommand(IDM_ABOUTBOX); });
    // A dialog has no place for a menu bar: it takes the top, and the template and the pictures
    // move down under it, as a client area sits under a menu.
    m_menuHeight = m_menuBar->sizeHint().height();
    m_menuBar->setGeometry(0, 0, width(), m_menuHeight);
    for (QWidget* control : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (control != m_menuBar && !control->isWindow())
            control->move(control->x(), control->y() + m_menuHeight);
}

QAction* CTarvelDlg::MenuAction(int id) const
{
    for (QAction* action : m_commandActions)
        if (action->data().toInt() == id)
            return action;
    return nullptr;
}

void CTarvelDlg::ShowHistory()
{
    if (!m_history) {
        m_history = new HistoryWindow(this);
        connect(this, &CTarvelDlg::JobFinished, m_history, &HistoryWindow::Reload);
        // A transfer's progress and its end are read from these lines while the history is open.
        QList<QRect> lines;
        for (const QWidget* line : std::initializer_list<const QWidget*>{
                 m_ui->control1003, m_ui->control1000, m_ui->control1005, m_splicerLine})
            lines << QRect(line->mapToGlobal(QPoint(0, 0)), line->size());
        m_history->PlaceBeside(*this, lines);
    }
    m_history->Reload();
    m_history->show();
    m_history->raise();
    m_history->activateWindow();
}

void CTarvelDlg::OpenManual()
{
    // The README the package installs, or the one beside a build; otherwise the manual page's name.
    const QString program = QCoreApplication::applicationDirPath();
    for (const QString& candidate : {program + QStringLiteral("/../share/doc/tarvel/README.md"),
             program + QStringLiteral("/../share/doc/tarvel/README.md.gz"),
             program + QStringLiteral("/../../README.md")}) {
        if (QFileInfo::exists(candidate) && QDesktopServices::openUrl(QUrl::fromLocalFile(QDir::cleanPath(candidate))))
            return;
    }
    MessageBox(TrQ("The manual is not installed here: run \"man Tarvel\" in a terminal, or read README.md."));
}
