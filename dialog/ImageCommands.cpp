// SPDX-License-Identifier: Apache-2.0
// Picture conversion: a 24-bit BMP becomes the splicer's packed pixels with a preview, and the
// converted picture is saved as raw bytes or as a C array text.

#include "dialog/TarvelDlg.h"
#include "files/InputFile.h"
#include "files/SafeSave.h"
#include "formats/BmpImage.h"

#include <new>

namespace {

const QString kNoPicture = QStringLiteral("There is no converted picture to save: convert a 24-bit BMP picture first.");

// Everything a conversion allocates, made before any member of the dialog changes.
struct PreparedPicture {
    BmpConversion conversion;
    std::vector<uint8_t> imageBits;
    Picture preview;
};

std::optional<PreparedPicture> PreparePicture(std::span<const uint8_t> file)
{
    try {
        PreparedPicture prepared{ConvertBmp(file), {}, {}};
        if (prepared.conversion.parse.accepted()) {
            const std::span<const uint8_t> rows = prepared.conversion.pixelRows;
            prepared.imageBits.assign(rows.begin(), rows.end());
            prepared.preview = MakePackedPreview(prepared.conversion.image);
        }
        return prepared;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace

void CTarvelDlg::OnConvertBmp()
{
    const FileDialogSpec fileDlg{.kind = FileDialogKind::Save,
        .defaultExt = QStringLiteral("*.BMP"),
        .filter = QStringLiteral("位图文件(*.BMP)|*.bmp;*.BMP|")};
    const std::optional<ChosenFile> chosen = DoFileDialog(fileDlg);
    if (!chosen)
        return;

    const InputFile file = ReadInputFile(LocalPath(chosen->path));
    if (!file.ok()) {
        ShowError(file.error);
        return;
    }
    std::optional<PreparedPicture> prepared = PreparePicture(file.bytes);
    if (!prepared) {
        MessageBox(QStringLiteral("Not enough memory to convert \"%1\".").arg(chosen->path));
        return;
    }
    BmpConversion& conversion = prepared->conversion;
    const BmpHeader& header = conversion.parse.header;

    switch (conversion.parse.problem) {
    case BmpProblem::None:
        break;
    case BmpProblem::NotBmp:
        AfxMessageBox(QString::fromUtf8(kNotBmpText));
        return;
    case BmpProblem::BitCountNot24:
        // The counts describe the refused file while the buffers keep the earlier picture.
        m_nImageBytes = header.biSizeImage;
        m_nHeight = static_cast<uint32_t>(header.biHeight);
        m_nWidth = static_cast<uint32_t>(header.biWidth);
        m_bImageConverted = false;
        SetDlgItemText(1003, QString::fromStdString(BmpStatusLine(header)));
        MessageBox(QString::fromUtf8(kWrongFormatText));
        return;
    default:
        MessageBox(QStringLiteral("\"%1\" cannot be converted: %2")
                       .arg(chosen->path, QString::fromStdString(conversion.parse.message)));
        return;
    }

    const QString statusLine = QString::fromStdString(BmpStatusLine(header));
    SetDlgItemText(1003, statusLine);
    m_nHeight = conversion.image.height;
    m_nWidth = conversion.image.width;
    m_nImageBytes = static_cast<uint32_t>(conversion.image.pixels.size());
    m_pImageBits = std::move(prepared->imageBits);
    m_pPacked = std::move(conversion.image.pixels);
    m_bImageConverted = true;

    MessageBox(QStringLiteral("begin convert ......."));
    SetDlgItemText(1003, statusLine + QStringLiteral("\r disp converted picture!"));
    DrawPicture(prepared->preview);
}

void CTarvelDlg::OnSaveImage()
{
    if (!m_bImageConverted) {
        MessageBox(kNoPicture);
        return;
    }
    const FileDialogSpec fileDlg{.kind = FileDialogKind::Save,
        .title = QStringLiteral("保存图像文件："),
        .flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT};
    const std::optional<ChosenFile> chosen = DoFileDialog(fileDlg);
    if (!chosen)
        return;
    CheckSaved(SaveWholeFile(LocalPath(chosen->path), m_pPacked));
}

void CTarvelDlg::OnSaveImageText()
{
    if (!m_bImageConverted) {
        MessageBox(kNoPicture);
        return;
    }
    const FileDialogSpec fileDlg{.kind = FileDialogKind::Save,
        .title = QStringLiteral("保存图像TXT文件："),
        .flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT};
    const std::optional<ChosenFile> chosen = DoFileDialog(fileDlg);
    if (!chosen)
        return;
    CheckSaved(SaveWholeFile(LocalPath(chosen->path),
        [this](const ByteSink& write) { WriteImageArrayText(m_nWidth, m_nHeight, m_pPacked, write); }));
}
