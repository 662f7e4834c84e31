// SPDX-License-Identifier: Apache-2.0
#include "dialog/Prompts.h"

#include "dialog/DialogTemplate.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

QString ApplicationName() { return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName(); }

std::unique_ptr<QMessageBox> MakeMessageBox(
    QWidget* parent, const QString& text, MessageIcon icon, const QString& cause)
{
    auto box = std::make_unique<QMessageBox>(icon == MessageIcon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon,
        ApplicationName(), text, QMessageBox::Ok, parent);
    box->setInformativeText(cause);
    ShowFocusClearly(*box);
    return box;
}

void QtPrompts::MessageBox(QWidget* parent, const QString& text, MessageIcon icon, const QString& cause)
{
    MakeMessageBox(parent, text, icon, cause)->exec();
}

int QtPrompts::DoModal(QDialog& dialog) { return dialog.exec(); }

bool QtPrompts::AskToStop(QWidget* parent, const QString& question)
{
    QMessageBox box(QMessageBox::Question, ApplicationName(), question, QMessageBox::NoButton, parent);
    QPushButton* goOn = box.addButton(TrQ("&Go On"), QMessageBox::RejectRole);
    QPushButton* stop = box.addButton(TrQ("&Stop"), QMessageBox::DestructiveRole);
    ShowFocusClearly(box);
    box.setDefaultButton(goOn);
    box.setEscapeButton(goOn);
    box.exec();
    return box.clickedButton() == stop;
}

QString QtFileFilter(const QString& filter)
{
    const QStringList fields = filter.split(QLatin1Char('|'));
    QStringList entries;
    for (qsizetype i = 0; i + 1 < fields.size(); i += 2) {
        const QString& description = fields[i];
        if (description.isEmpty())
            break;
        QString patterns = fields[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        if (patterns.isEmpty())
            entries << description;  // Qt reads "(*.bin)" in the description as the pattern
        else
            entries << description + QStringLiteral(" (") + patterns + QLatin1Char(')');
    }
    return entries.join(QStringLiteral(";;"));
}

QString WithDefaultExtension(const QString& path, const QString& defaultExt)
{
    QString extension = defaultExt;
    while (extension.startsWith(QLatin1Char('*')) || extension.startsWith(QLatin1Char('.')))
        extension.remove(0, 1);
    if (extension.isEmpty() || !QFileInfo(path).suffix().isEmpty())
        return path;
    return path + QLatin1Char('.') + extension;
}

std::optional<ChosenFile> QtPrompts::ChooseFile(QWidget* parent, const FileDialogSpec& spec)
{
    QFileDialog chooser(parent, spec.title);
    chooser.setAcceptMode(spec.kind == FileDialogKind::Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Neither kind insists that the file exists: a save may pick a new name in either kind.
    chooser.setFileMode(QFileDialog::AnyFile);
    if (spec.kind == FileDialogKind::Open || !(spec.flags & OFN_OVERWRITEPROMPT))
        chooser.setOption(QFileDialog::DontConfirmOverwrite);
    if (const QString filter = QtFileFilter(spec.filter); !filter.isEmpty())
        chooser.setNameFilter(filter);
    ShowFocusClearly(chooser);
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return std::nullopt;
    const QString path = WithDefaultExtension(chooser.selectedFiles().constFirst(), spec.defaultExt);
    return ChosenFile{path};
}
