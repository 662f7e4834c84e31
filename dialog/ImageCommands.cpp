// SPDX-License-Identifier: Apache-2.0
// Picture conversion: a 24-bit BMP becomes the splicer's packed pixels with a preview, and the
// converted picture is saved as raw bytes or as a C array text.

#include "dialog/TarvelDlg.h"
#include "files/InputFile.h"
#include "files/SafeSave.h"
#include "formats/BmpImage.h"

#include <algorithm>
#include <new>

namespace {

// Turns a chosen BMP into packed pixels that the dialog holds, and writes those pixels out on
// request. OnConvertBmp reads the file, has PreparePicture build the buffers, and moves them into
// the members only when the parse reports no problem. Both save handlers then work from m_pPacked,
// and the text one also needs m_nWidth and m_nHeight to match it. m_bImageConverted gates both
// saves: a successful conversion opens them, and a later file refused for its bit count closes
// them again.
constexpr char kNoPicture[] = N_("There is no converted picture to save: convert a 24-bit BMP picture first.");

// Everything a conversion allocates, made before any member of the dialog changes.
struct PreparedPicture {
    BmpConversion conversion;  // its pixelRows are gone once imageBits holds them
    std::vector<uint8_t> imageBits;
    Picture preview;
};

// `room`: the part of the preview the dialog can show.
std::optional<PreparedPicture> PreparePicture(std::vector<uint8_t>& file, QSize room)
{
    // Running out of memory in any step below ends as nullopt, so the caller can report it with
    // the dialog's members still as they were.
    try {
        PreparedPicture prepared{ConvertBmp(file), {}, {}};
        BmpConversion& conversion = prepared.conversion;
        // A refused file is still returned, with no preview or image bits, because the caller
        // needs its problem, header and message.
        if (conversion.parse.accepted()) {
            // The room can be negative when the client area is smaller than the preview's offset.
            // Without the clamp a width of -5 would become 4294967291 in the unsigned cast; with
            // it, the width is 0.
            prepared.preview = MakePackedPreview(conversion.image, static_cast<uint32_t>(std::max(0, room.width())),
                static_cast<uint32_t>(std::max(0, room.height())));
            // The size is read before the rows are emptied, since TakeStoredRows still needs to
            // know how much to take from the file's bytes.
            const size_t rows = conversion.pixelRows.size();
            conversion.pixelRows = {};
            prepared.imageBits = TakeStoredRows(file, conversion.parse.header.bfOffBits, rows);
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
        .filter = TrQ("位图文件(*.BMP)|*.bmp;*.BMP|"),
        .fileKind = FileKind::Pictures};
    const std::optional<ChosenFile> chosen = DoFileDialog(fileDlg);
    if (!chosen)
        return;

    // Cancelling above or failing to read here returns before any member changes, so an earlier
    // picture can still be saved.
    InputFile file = ReadInputFile(LocalPath(chosen->path));
    if (!file.ok()) {
        ShowError(file.error);
        return;
    }
    // What is left of the largest client area to the right of and below the preview's top left
    // corner.
    const QSize room = LargestClientArea() - QSize(kPackedPreviewX, kPackedPreviewY);
    // The bytes go in by non-const reference, so nothing after this call relies on what file.bytes
    // holds.
    std::optional<PreparedPicture> prepared = PreparePicture(file.bytes, room);
    if (!prepared) {
        MessageBox(TrQ("Not enough memory to convert \"%1\".").arg(chosen->path));
        return;
    }
    BmpConversion& conversion = prepared->conversion;
    const BmpHeader& header = conversion.parse.header;

    // Only None goes on to the code below the switch. NotBmp and the default case leave the
    // members alone, so an earlier converted picture stays available.
    switch (conversion.parse.problem) {
    case BmpProblem::None:
        break;
    case BmpProblem::NotBmp:
        AfxMessageBox(TrQ(kNotBmpText));
        return;
    case BmpProblem::BitCountNot24:
        // The counts describe the refused file while the buffers keep the earlier picture.
        m_nImageBytes = header.biSizeImage;
        m_nHeight = static_cast<uint32_t>(header.biHeight);
        m_nWidth = static_cast<uint32_t>(header.biWidth);
        // Keeps the save commands from pairing the refused file's width and height with the
        // earlier picture's pixels.
        m_bImageConverted = false;
        SetDlgItemText(1003, QString::fromStdString(BmpStatusLine(header)));
        MessageBox(TrQ(kWrongFormatText));
        return;
    default:
        MessageBox(
            TrQ("\"%1\" cannot be converted: %2").arg(chosen->path, QString::fromStdString(conversion.parse.message)));
        return;
    }

    const QString statusLine = QString::fromStdString(BmpStatusLine(header));
    SetDlgItemText(1003, statusLine);
    m_nHeight = conversion.image.height;
    m_nWidth = conversion.image.width;
    // Must come before the pixels are moved into m_pPacked, as the moved-from vector no longer
    // tells their size.
    m_nImageBytes = static_cast<uint32_t>(conversion.image.pixels.size());
    m_pImageBits = std::move(prepared->imageBits);
    m_pPacked = std::move(conversion.image.pixels);
    m_bImageConverted = true;

    MessageBox(TrQ("begin convert ......."));
    SetDlgItemText(1003, statusLine + TrQ("\r disp converted picture!"));
    DrawPicture(prepared->preview);
}

void CTarvelDlg::OnSaveImage()
{
    if (!m_bImageConverted) {
        MessageBox(TrQ(kNoPicture));
        return;
    }
    const FileDialogSpec fileDlg{.kind = FileDialogKind::Save,
        .title = TrQ("保存图像文件："),
        .flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
        .fileKind = FileKind::Pictures};
    const std::optional<ChosenFile> chosen = DoFileDialog(fileDlg);
    if (!chosen)
        return;
    // Writes the packed pixels alone, without width or height, so whoever reads the file has to
    // know them already.
    CheckSaved(SaveWholeFile(LocalPath(chosen->path), m_pPacked));
}

void CTarvelDlg::OnSaveImageText()
{
    if (!m_bImageConverted) {
        MessageBox(TrQ(kNoPicture));
        return;
    }
    const FileDialogSpec fileDlg{.kind = FileDialogKind::Save,
        .title = TrQ("保存图像TXT文件："),
        .flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
        .fileKind = FileKind::Pictures};
    const std::optional<ChosenFile> chosen = DoFileDialog(fileDlg);
    if (!chosen)
        return;
    // The text is produced piece by piece through the sink that SaveWholeFile passes in, rather
    // than built whole in memory here first.
    CheckSaved(SaveWholeFile(LocalPath(chosen->path),
        [this](const ByteSink& write) { WriteImageArrayText(m_nWidth, m_nHeight, m_pPacked, write); }));
}
