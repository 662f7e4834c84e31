// SPDX-License-Identifier: Apache-2.0
#include "dialog/AboutDlg.h"

#include "dialog/DialogTemplate.h"
#include "ui_AboutDlg.h"

#include <algorithm>

namespace {
// A static icon control takes the size of its icon whatever size the template gives it.
constexpr int kIconSize = 32;
}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::AboutDlg>())
{
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
        | Qt::WindowCloseButtonHint);
    setFont(DialogFont());
    m_ui->setupUi(this);
    setWindowTitle(TrQ("关于 Tarvel"));
    m_ui->staticVersion->setText(TrQ("Tarvel 1.0 版"));
    m_ui->staticNote->setText(TrQ("熔接机 USB 升级与维护工具"));
    m_ui->control1->setText(TrQ("确定"));
    ApplyDialogUnits(*this);
    // A translation may need more room than the template's one line: it wraps, and the box grows
    // under it, so that no text is cut.
    int bottom = height();
    for (QLabel* text : {m_ui->staticVersion, m_ui->staticNote}) {
        text->setWordWrap(true);
        text->resize(text->width(), std::max(text->height(), text->heightForWidth(text->width())));
        bottom = std::max(bottom, text->geometry().bottom() + text->y() / 2);
    }
    m_ui->staticNote->move(m_ui->staticNote->x(),
        std::max(m_ui->staticNote->y(), m_ui->staticVersion->geometry().bottom() + m_ui->staticVersion->y() / 2));
    bottom = std::max(bottom, m_ui->staticNote->geometry().bottom() + m_ui->staticVersion->y());
    setFixedSize(width(), bottom);
    m_ui->staticIcon->resize(kIconSize, kIconSize);
    m_ui->staticIcon->setPixmap(LoadProgramIcon().pixmap(kIconSize, kIconSize));
    ShowFocusClearly(*this);
    connect(m_ui->control1, &QPushButton::clicked, this, &QDialog::accept);
    m_ui->control1->setFocus();
}

CAboutDlg::~CAboutDlg() = default;
