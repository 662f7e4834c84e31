// SPDX-License-Identifier: Apache-2.0
#include "dialog/AboutDlg.h"

#include "dialog/DialogTemplate.h"
#include "ui_AboutDlg.h"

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
    m_ui->staticIcon->resize(kIconSize, kIconSize);
    m_ui->staticIcon->setPixmap(LoadProgramIcon().pixmap(kIconSize, kIconSize));
    connect(m_ui->control1, &QPushButton::clicked, this, &QDialog::accept);
    m_ui->control1->setFocus();
}

CAboutDlg::~CAboutDlg() = default;
