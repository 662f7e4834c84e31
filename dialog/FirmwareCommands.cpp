// SPDX-License-Identifier: Apache-2.0
// Firmware preparation: an .rbf file becomes a bit-reversed firmware text and image carrying the label.

#include "dialog/DialogTemplate.h"
#include "dialog/TarvelDlg.h"
#include "files/InputFile.h"
#include "files/SafeSave.h"
#include "formats/CodePage936.h"
#include "formats/FirmwareImage.h"

#include <new>

// Three choosers in turn ask for the .rbf, the text and the image, and cancelling one ends the
// command. The source is read before the second opens, so an unreadable file is reported before
// the user picks where to save.
void CTarvelDlg::OnPrepareFirmware()
{
    UpdateData(true);
    MessageBox(m_strLabel);

    const FileDialogSpec rbfDlg{.kind = FileDialogKind::Open,
        .title = TrQ("打开rbf文件"),
        .flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
        .fileKind = FileKind::Firmware};
    const std::optional<ChosenFile> rbfFile = DoFileDialog(rbfDlg);
    if (!rbfFile)
        return;
    SetDlgItemText(1003, TrQ("选择文件 %1").arg(rbfFile->path));

    InputFile input = ReadInputFile(LocalPath(rbfFile->path));
    if (!input.ok()) {
        ShowError(input.error);
        return;
    }

    const FileDialogSpec txtDlg{.kind = FileDialogKind::Save,
        .title = TrQ("保存固件TXT文件："),
        .flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
        .fileKind = FileKind::Firmware};
    const std::optional<ChosenFile> txtFile = DoFileDialog(txtDlg);
    // Checked before the bytes are changed or anything is written.
    if (!txtFile || !OutputsUsable({rbfFile->path}, {txtFile->path}))
        return;

    try {
        const std::string label = ToCodePage936(m_strLabel.toStdU32String());
        // Done once, in the buffer that both outputs are made from; reversing again before the
        // image would undo it.
        ReverseBitsInPlace(input.bytes);
        // A text that was not saved ends the command here, so no image is asked for without its
        // text.
        if (!CheckSaved(SaveWholeFile(LocalPath(txtFile->path),
                [&](const ByteSink& write) { WriteFirmwareText(input.bytes.size(), label, input.bytes, write); })))
            return;

        FileDialogSpec binDlg = txtDlg;
        binDlg.title = TrQ("保存固件bin文件：");
        // The text is saved by now and stays; only the image is refused.
        const std::optional<ChosenFile> binFile = DoFileDialog(binDlg);
        // The text's path is passed again beside the image's, so the check sees both outputs
        // together with the source.
        if (!binFile || !OutputsUsable({rbfFile->path}, {txtFile->path, binFile->path}))
            return;
        CheckSaved(SaveWholeFile(
            LocalPath(binFile->path), [&](const ByteSink& write) { WriteFirmwareImage(input.bytes, label, write); }));
    } catch (const std::bad_alloc&) {
        MessageBox(TrQ("Not enough memory to prepare the firmware of \"%1\".").arg(rbfFile->path));
    }
}
