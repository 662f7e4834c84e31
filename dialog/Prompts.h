// SPDX-License-Identifier: Apache-2.0
#pragma once
// Every modal question the program asks: message boxes, file choosers and modal runs of its own
// dialogs. The dialog owns one Prompts object; tests give it a scripted one that answers and records.

#include "files/ChooserFolders.h"
#include "usb/SplicerIdentity.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>

class QDialog;
class QMessageBox;
class QWidget;

inline constexpr unsigned OFN_OVERWRITEPROMPT = 0x0002;
// Kept in the choosers' settings because the tests check them as the commands set them; the
// toolkit's chooser has no read-only box to hide.
inline constexpr unsigned OFN_HIDEREADONLY = 0x0004;

enum class FileDialogKind { Open, Save };

struct FileDialogSpec {
    FileDialogKind kind = FileDialogKind::Open;
    QString title{};  // empty: the toolkit's default title
    QString defaultExt{};  // added after a dot to a name typed without extension
    QString filter{};  // "description|patterns|...|" as the commands write it; empty lists all
    unsigned flags = 0;
    FileKind fileKind = FileKind::Updates;  // it starts in the folder a file of this kind was last chosen in
    QString startFolder{};  // that folder; empty: the working folder
};

struct ChosenFile {
    QString path;  // full path
};

enum class MessageIcon { None, Warning };

class Prompts {
public:
    virtual ~Prompts() = default;
    // Caption: the executable's file name without its extension. `cause`, when not empty, is the
    // sentence that says why, shown under the text in the same box.
    virtual void MessageBox(QWidget* parent, const QString& text, MessageIcon icon, const QString& cause) = 0;
    virtual std::optional<ChosenFile> ChooseFile(QWidget* parent, const FileDialogSpec& spec) = 0;
    // Runs `dialog` modally; returns its result.
    virtual int DoModal(QDialog& dialog) = 0;
    // Asks whether to stop a transfer; going on is the default answer. True: stop.
    virtual bool AskToStop(QWidget* parent, const QString& question) = 0;
};

class QtPrompts : public Prompts {
public:
    void MessageBox(QWidget* parent, const QString& text, MessageIcon icon, const QString& cause) override;
    std::optional<ChosenFile> ChooseFile(QWidget* parent, const FileDialogSpec& spec) override;
    int DoModal(QDialog& dialog) override;
    bool AskToStop(QWidget* parent, const QString& question) override;
};

QString ApplicationName();

// The box QtPrompts runs: one OK button, the text, and the cause as its informative text. It is
// as wide as its longest line, up to half the screen, so that a cause takes a few lines at most,
// and wider where a line would end inside a word ("60-tarvel.rules").
std::unique_ptr<QMessageBox> MakeMessageBox(
    QWidget* parent, const QString& text, MessageIcon icon, const QString& cause = {});

// The title of a chooser for a job with the splicer: "Program update for SN-B7 (001:002)", from
// the job as JobTitle names it and the splicer as SplicerName does.
QString JobChooserTitle(const std::string& jobTitle, const SplicerIdentity& splicer);

// "desc|*.a;*.b|desc2||" -> Qt's "desc (*.a *.b);;desc2"; a description that names its own
// pattern in parentheses and has none after it keeps that pattern.
QString QtFileFilter(const QString& filter);

// What the chooser returns for a typed name: the default extension after a dot when the name
// has no extension of its own.
QString WithDefaultExtension(const QString& path, const QString& defaultExt);
