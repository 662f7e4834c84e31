// SPDX-License-Identifier: Apache-2.0
#include "dialog/Prompts.h"

#include "dialog/DialogTemplate.h"
#include "files/FileName.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <cmath>

QString ApplicationName() { return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName(); }

namespace {

// Whether a line that ends before text[end] ends inside a word, as after the hyphen of
// "60-tarvel.rules". Chinese, which a line may leave between any two characters, never does.
bool EndsInsideWord(const QString& text, qsizetype end)
{
    const auto inWord = [](QChar c) { return !c.isSpace() && c.unicode() < 0x2E80; };
    return end > 0 && end < text.size() && inWord(text[end - 1]) && inWord(text[end]);
}

// The width from `width` up to `most` at which `text`, wrapped as a label wraps it, ends no line
// inside a word: each word that would break moves up whole. `width` when `most` is not enough.
qreal WidthForWholeWords(QString text, const QFont& font, qreal width, qreal most)
{
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextOption wrapAtWords;
    wrapAtWords.setWrapMode(QTextOption::WordWrap);
    const QFontMetricsF metrics(font);
    for (qreal tried = width; tried <= most;) {
        QTextLayout layout(text, font);
        layout.setTextOption(wrapAtWords);
        layout.beginLayout();
        qreal wholeWord = 0;
        for (QTextLine line = layout.createLine(); line.isValid() && wholeWord == 0; line = layout.createLine()) {
            line.setLineWidth(tried);
            qsizetype end = line.textStart() + line.textLength();
            if (!EndsInsideWord(text, end))
                continue;
            while (end < text.size() && !text[end].isSpace())
                ++end;
            wholeWord = metrics.horizontalAdvance(text.mid(line.textStart(), end - line.textStart()));
        }
        layout.endLayout();
        if (wholeWord == 0)
            return tried;
        tried = std::max(tried + 1, std::ceil(wholeWord));
    }
    return width;
}

// Both labels share one column, which the box alone makes as narrow as its text: a cause under a
// short text took seven lines there. It is as wide as the longest line, up to half the screen, and
// wider where a line would end inside a word.
void WidenForWholeLines(QMessageBox& box)
{
    QLabel* labels[] = {box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label")),
        box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))};
    const qreal room = box.screen()->availableGeometry().width();
    qreal longest = 0;
    for (const QLabel* label : labels)
        if (label)
            for (const QString& line : label->text().split(QLatin1Char('\n')))
                longest = std::max(longest, QFontMetricsF(label->font()).horizontalAdvance(line));
    qreal width = std::min(longest, room / 2);
    for (qreal before = -1; width != before;) {
        before = width;
        for (const QLabel* label : labels)
            if (label)
                width = WidthForWholeWords(label->text(), label->font(), width, room * 3 / 4);
    }
    for (QLabel* label : labels)
        if (label)
            label->setMinimumWidth(
                int(std::ceil(width)) + label->contentsMargins().left() + label->contentsMargins().right());
}

}  // namespace

std::unique_ptr<QMessageBox> MakeMessageBox(
    QWidget* parent, const QString& text, MessageIcon icon, const QString& cause)
{
    auto box = std::make_unique<QMessageBox>(icon == MessageIcon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon,
        ApplicationName(), text, QMessageBox::Ok, parent);
    box->setInformativeText(cause);
    WidenForWholeLines(*box);
    ShowFocusClearly(*box);
    return box;
}

QString JobChooserTitle(const std::string& jobTitle, const SplicerIdentity& splicer)
{
    QString job = QString::fromStdString(jobTitle);
    if (!job.isEmpty())
        job[0] = job[0].toUpper();
    // TRANSLATORS: a file chooser's title: the job ("Program update"), then the splicer ("SN-B7 (001:002)").
    return TrQ("%1 for %2").arg(job, QString::fromStdString(SplicerName(splicer)));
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

namespace {

// The toolkit reads file names as UTF-8 and leaves out those that are not: the chooser says under
// its list, for each folder it shows, that such names are there and what reads them.
void AddNoteOfNamesNotUtf8(QFileDialog& chooser)
{
    auto* grid = qobject_cast<QGridLayout*>(chooser.layout());
    if (!grid)
        return;  // the desktop's own chooser, which reads names its own way
    auto* note = new QLabel(&chooser);
    note->setObjectName(QStringLiteral("namesNotUtf8"));
    note->setWordWrap(true);
    note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(note, grid->rowCount(), 0, 1, grid->columnCount());
    const auto tell = [note](const QString& folder) {
        const std::vector<std::string> names = NamesNotUtf8(QFile::encodeName(folder).toStdString());
        note->setVisible(!names.empty());
        if (!names.empty())
            note->setText(TrQ("Names of files in this folder that are not UTF-8 (%1, such as %2) cannot be shown or "
                              "opened in this window: tarvel-cli reads them (see README, When something goes wrong).")
                              .arg(names.size())
                              .arg(QString::fromStdString(ShownName(names.front()))));
    };
    // Its model's root follows every way into a folder: a double click, a typed path, the sidebar.
    if (auto* model = chooser.findChild<QFileSystemModel*>())
        QObject::connect(model, &QFileSystemModel::rootPathChanged, note, tell);
    else
        QObject::connect(&chooser, &QFileDialog::directoryEntered, note, tell);
    tell(chooser.directory().absolutePath());
}

// The toolkit's own chooser makes its widgets when it is first shown.
void TellOfNamesNotUtf8(QFileDialog& chooser)
{
    QTimer::singleShot(0, &chooser, [&chooser] { AddNoteOfNamesNotUtf8(chooser); });
}

}  // namespace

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
    // Not the toolkit's last folder, which any kind of file may have left.
    chooser.setDirectory(spec.startFolder.isEmpty() ? QDir::currentPath() : spec.startFolder);
    TellOfNamesNotUtf8(chooser);
    ShowFocusClearly(chooser);
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return std::nullopt;
    const QString path = WithDefaultExtension(chooser.selectedFiles().constFirst(), spec.defaultExt);
    return ChosenFile{path};
}
