// Picture conversion: a 24-bit BMP becomes the splicer's packed pixels with a preview, and the
// converted picture is saved as raw bytes or as a C array text.

#include "dialog/FileIo.h"
#include "dialog/TarvelDlg.h"
#include "tools/BmpImage.h"

#include <new>

namespace {

// The dialog counts bytes in 32 bits.
constexpr uint64_t kLargestInput = UINT32_MAX;

// Shown by both save commands while m_bImageConverted is false.
const QString kNoPicture = QStringLiteral("There is no converted picture to save: convert a 24-bit BMP picture first.");

// Everything a conversion allocates, made before any member of the dialog changes.
struct PreparedPicture {
    BmpConversion conversion;
    // A separate copy of the pixel rows, which OnConvertBmp moves into m_pImageBits.
    std::vector<uint8_t> imageBits;
    // Built from conversion.image while that still has its pixels; OnConvertBmp later moves them
    // away.
    PreviewPicture preview;
};

// An empty optional means only that memory ran out. A refused file still returns a value, with
// imageBits and preview empty and conversion.parse saying what is wrong, so the caller must look
// at parse.problem before using the buffers.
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

// Reading, converting and building the preview all finish before a member changes. A cancelled
// dialog, a read error or a lack of memory in PreparePicture therefore leaves the earlier picture
// in place and still ready to save.
void CTarvelDlg::OnConvertBmp()
{
    const FileDialogSpec fileDlg{.kind = FileDialogKind::Save,
        .defaultExt = QStringLiteral("*.BMP"),
        .filter = QStringLiteral("位图文件(*.BMP)|*.bmp;*.BMP|")};
    const std::optional<ChosenFile> chosen = DoFileDialog(fileDlg);
    if (!chosen)
        return;

    const FileResult file = ReadWholeFile(chosen->path, kLargestInput);
    if (!file.error.isEmpty()) {
        MessageBox(file.error);
        return;
    }
    std::optional<PreparedPicture> prepared = PreparePicture(file.bytes);
    if (!prepared) {
        MessageBox(QStringLiteral("Not enough memory to convert \"%1\".").arg(chosen->path));
        return;
    }
    BmpConversion& conversion = prepared->conversion;
    const BmpHeader& header = conversion.parse.header;

    // Only None goes on to the conversion below; the other cases report and return. NotBmp and the
    // default leave the members alone, while BitCountNot24 changes the counts and the flag.
    switch (conversion.parse.problem) {
    case BmpProblem::None:
        break;
    case BmpProblem::NotBmp:
        AfxMessageBox(QStringLiteral("This is not a bmp file!"));
        return;
    case BmpProblem::BitCountNot24:
        // The counts describe the refused file while the buffers keep the earlier picture.
        m_nImageBytes = header.biSizeImage;
        m_nHeight = static_cast<uint32_t>(header.biHeight);
        m_nWidth = static_cast<uint32_t>(header.biWidth);
        // With the flag cleared both save commands refuse. Otherwise OnSaveImageText would pair
        // the refused file's width and height with the earlier picture's pixels.
        m_bImageConverted = false;
        SetDlgItemText(1003, QString::fromStdString(BmpStatusLine(header)));
        MessageBox(QStringLiteral(" 图片格式错误，请重新选择！"));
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
    // The size must be taken before the pixels move into m_pPacked, since a moved-from vector no
    // longer tells it.
    m_nImageBytes = static_cast<uint32_t>(conversion.image.pixels.size());
    m_pImageBits = std::move(prepared->imageBits);
    m_pPacked = std::move(conversion.image.pixels);
    // Set once the size and the buffers belong to the same picture, which is what the save
    // commands rely on when they test it.
    m_bImageConverted = true;

    MessageBox(QStringLiteral("begin convert ......."));
    SetDlgItemText(1003, statusLine + QStringLiteral("\r disp converted picture!"));
    // The preview has its own pixels, so the moves above did not touch it.
    const PreviewPicture& preview = prepared->preview;
    DrawPicture(preview.originX, preview.originY, static_cast<int>(preview.width), static_cast<int>(preview.height),
        preview.pixels);
}

// Writes m_pPacked just as it is. Width and height do not go into the file, so whoever reads it
// has to know them.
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
    CheckSaved(SaveWholeFile(chosen->path, m_pPacked));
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
    // The text is built in full before SaveWholeFile is entered, so running out of memory while
    // building it means that the save never starts.
    try {
        CheckSaved(SaveWholeFile(chosen->path, MakeImageArrayText(m_nWidth, m_nHeight, m_pPacked)));
    } catch (const std::bad_alloc&) {
        MessageBox(QStringLiteral("Not enough memory for the text of the converted picture."));
    }
}

// An empty error is the sign of success. Failures are shown here, so callers need only the
// returned bool: OnPrepareFirmware uses it to stop after a failed text file, while the two image
// commands end either way.
bool CTarvelDlg::CheckSaved(const SaveResult& result)
{
    if (result.error.isEmpty())
        return true;
    // "open erro!" is what users of the original know for an output that cannot be created.
    MessageBox(result.notCreated ? QStringLiteral("open erro!\n") + result.error : result.error);
    return false;
}
