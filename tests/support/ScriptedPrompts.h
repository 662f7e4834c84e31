// SPDX-License-Identifier: Apache-2.0
#pragma once
// Answers file choosers from a script and records every message box, chooser and modal dialog;
// a modal dialog is never run, so no test blocks on it.

#include "dialog/Prompts.h"

#include <QDialog>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

struct RecordedBox {
    QString text;
    MessageIcon icon;
    QString cause;
};

class ScriptedPrompts : public Prompts {
public:
    // One answer per chooser, in order: a path, or nullopt for cancel.
    std::deque<std::optional<QString>> answers;
    std::vector<RecordedBox> boxes;
    std::vector<FileDialogSpec> choosers;
    std::function<void(const QString&)> onMessageBox;
    std::function<void()> onChooser;  // called as each chooser opens, before it is answered
    std::vector<QString> modalDialogs;  // class names, in order
    std::function<void(QDialog&)> onModal;
    std::vector<QString> stopQuestions;
    std::function<bool()> onStopQuestion;  // the answer, true for stop; none: go on

    void MessageBox(QWidget*, const QString& text, MessageIcon icon, const QString& cause) override
    {
        boxes.push_back({text, icon, cause});
        if (onMessageBox)
            onMessageBox(text);
    }

    std::optional<ChosenFile> ChooseFile(QWidget*, const FileDialogSpec& spec) override
    {
        choosers.push_back(spec);
        if (onChooser)
            onChooser();
        if (answers.empty()) {
            ADD_FAILURE() << "a file chooser appeared that the test did not expect: " << spec.title.toStdString();
            return std::nullopt;
        }
        const std::optional<QString> answer = answers.front();
        answers.pop_front();
        if (!answer)
            return std::nullopt;
        const QString path = WithDefaultExtension(*answer, spec.defaultExt);
        return ChosenFile{path};
    }

    int DoModal(QDialog& dialog) override
    {
        modalDialogs.push_back(QString::fromLatin1(dialog.metaObject()->className()));
        if (onModal)
            onModal(dialog);
        return QDialog::Rejected;
    }

    bool AskToStop(QWidget*, const QString& question) override
    {
        stopQuestions.push_back(question);
        return onStopQuestion && onStopQuestion();
    }

    std::vector<QString> BoxTexts() const
    {
        std::vector<QString> texts;
        for (const RecordedBox& box : boxes)
            texts.push_back(box.text);
        return texts;
    }
};
