// SPDX-License-Identifier: Apache-2.0
// Command 1007 on one BMP in the dialog, offscreen, for measuring its peak memory:
//   /usr/bin/time -v build/bench/picture_memory PICTURE.bmp   (Maximum resident set size)

#include "dialog/TarvelDlg.h"

#include <QApplication>

#include <cstdio>

namespace {

// Answers every chooser with the picture; message boxes would wait for a click, so they are not shown.
class AnswerWithPicture : public Prompts {
public:
    explicit AnswerWithPicture(QString path)
        : m_path(std::move(path))
    {
    }
    void MessageBox(QWidget*, const QString&, MessageIcon, const QString&) override { }
    std::optional<ChosenFile> ChooseFile(QWidget*, const FileDialogSpec&) override { return ChosenFile{m_path}; }
    int DoModal(QDialog&) override { return QDialog::Rejected; }
    bool AskToStop(QWidget*, const QString&) override { return false; }

private:
    QString m_path;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PICTURE.bmp\n", argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    CTarvelDlg dlg(nullptr, std::make_unique<AnswerWithPicture>(QString::fromLocal8Bit(argv[1])));
    dlg.OnCommand(1007);
    std::printf("dialog %d x %d; picture %u x %u, %zu packed bytes\n", dlg.width(), dlg.height(), dlg.ImageWidth(),
        dlg.ImageHeight(), dlg.Packed().size());
    return dlg.HasConvertedImage() ? 0 : 1;
}
