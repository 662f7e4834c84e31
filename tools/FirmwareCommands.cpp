// Firmware preparation: an .rbf file becomes a bit-reversed firmware text and image carrying the label.

#include "dialog/FileIo.h"
#include "dialog/TarvelDlg.h"
#include "tools/CodePage936.h"
#include "tools/FirmwareImage.h"

#include <new>

// The text file is written before the dialog for the image opens, so cancelling that second save
// leaves the text in place without an image.
void CTarvelDlg::OnPrepareFirmware()
{
    // Fetches the typed label into m_strLabel, which the next line shows and the encoding below
    // uses.
    UpdateData(true);
    MessageBox(m_strLabel);

    const FileDialogSpec rbfDlg{.kind = FileDialogKind::Open,
        .title = QStringLiteral("打开rbf文件"),
        .flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT};
    const std::optional<ChosenFile> rbfFile = DoFileDialog(rbfDlg);
    if (!rbfFile)
        return;
    SetDlgItemText(1003, QStringLiteral("选择文件 ") + rbfFile->path);

    // The length is an unsigned 32-bit count.
    FileResult input = ReadWholeFile(rbfFile->path, UINT32_MAX);
    if (!input.error.isEmpty()) {
        MessageBox(input.error);
        return;
    }

    const FileDialogSpec txtDlg{.kind = FileDialogKind::Save,
        .title = QStringLiteral("保存固件TXT文件："),
        .flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT};
    const std::optional<ChosenFile> txtFile = DoFileDialog(txtDlg);
    if (!txtFile)
        return;

    try {
        const std::string label = ToCodePage936(m_strLabel.toStdU32String());
        // Both outputs take input.bytes after this pass, so it must run before them and only once:
        // reversing a byte twice restores it, 0x01 to 0x80 and back to 0x01.
        ReverseBitsInPlace(input.bytes);
        const uint64_t sizeId = FirmwareSizeId(input.bytes.size());
        // CheckSaved has already told the user about a failed text save, so the command ends
        // without another message and never asks for the image.
        if (!CheckSaved(SaveWholeFile(txtFile->path,
                [&](const PieceWriter& write) { WriteFirmwareText(sizeId, label, input.bytes, TextPieces(write)); })))
            return;

        // Copies kind and flags from the text dialog; only the title differs.
        FileDialogSpec binDlg = txtDlg;
        binDlg.title = QStringLiteral("保存固件bin文件：");
        const std::optional<ChosenFile> binFile = DoFileDialog(binDlg);
        if (!binFile)
            return;
        CheckSaved(SaveWholeFile(
            binFile->path, [&](const PieceWriter& write) { WriteFirmwareImage(input.bytes, label, write); }));
    } catch (const std::bad_alloc&) {
        MessageBox(QStringLiteral("Not enough memory to prepare the firmware of \"%1\".").arg(rbfFile->path));
    }
}
