// Frame read-back, the two frame viewers and the frame-to-BMP export.

#include "dialog/FileIo.h"
#include "dialog/TarvelDlg.h"
#include "tools/FrameFile.h"
#include "tools/FrameFormat.h"
#include "tools/FrameReadBack.h"
#include "usb/UsbFailure.h"
#include "usb/UsbLink.h"

namespace {

// A failure the user can act on (no permission, an unplugged splicer) adds its cause to the status text.
void AppendFailureCause(CTarvelDlg& dlg, int libusbResult)
{
    // An empty line means there is no cause to show for this result; the status then stays as it
    // was.
    const std::string cause = FailureCauseLine(libusbResult);
    if (cause.empty())
        return;
    g_strStatus = g_strStatus + QLatin1Char('\r') + QString::fromStdString(cause);
    dlg.SetDlgItemText(1003, g_strStatus);
}

}  // namespace

// Opens, configures and claims the splicer, reads the frame, and closes the device before asking
// for a file, so the splicer is not held while the user chooses. Cancelling that dialog discards
// the frame.
void CTarvelDlg::OnReadFrame()
{
    if (!OpenSplicerOrReport())
        return;
    // Zeroed, so blocks that never arrived are saved as zeros rather than leftover memory.
    std::vector<uint8_t> frame(kFrameBytes);
    g_strStatus = QString::fromUtf8(kFrameDeviceOpened);
    SetDlgItemText(1003, g_strStatus);

    // A negative result ends the command before any read. The device is already open here, so this
    // path has to close it itself.
    if (const int configured = ConfigureSplicer(); configured < 0) {
        AppendFailureCause(*this, configured);
        MessageBox(QString::fromLatin1(kErrorSetConfiguration));
        CloseDevice();
        return;
    }
    ClaimSplicer();

    m_ctrlProgress.SetRange(0, kFrameBlocks - 1);
    m_ctrlProgress.SetPos(0);
    m_ctrlProgress.SetStep(1);
    int failedResult = 0;
    // The fixed-size span requires the vector to hold exactly kFrameBytes bytes, which its
    // construction above ensures. The callback runs once for each block whose read did not fail,
    // short ones included, and failedResult stays 0 unless a read fails.
    const bool complete = ReadFrame(
        g_pUsbDev, std::span<uint8_t, kFrameBytes>(frame),
        [this] {
            m_ctrlProgress.StepIt();
            RefreshDisplayIfDue();
        },
        &failedResult);
    // A failed read does not end the command: the blocks that arrived are kept, and the close and
    // the save below still run. If block 100 fails, the first 6400 bytes are from blocks 0 to 99.
    if (!complete) {
        AppendFailureCause(*this, failedResult);
        MessageBox(QString::fromLatin1(kErrorReading));
    }

    // CloseDevice runs while the argument is built, so the device is closed before the message box
    // appears, and its result picks the text.
    MessageBox(QString::fromLatin1(CloseDevice() == 0 ? kFrameCloseSuccess : kFrameCloseFailed));

    const FileDialogSpec fileDlg{.kind = FileDialogKind::Open,
        .defaultExt = QStringLiteral("bin"),
        .filter = QStringLiteral("bin Files (*.bin)||")};
    const std::optional<ChosenFile> chosen = DoFileDialog(fileDlg);
    if (!chosen)
        return;
    g_strStatus = g_strStatus + QLatin1Char('\r') + chosen->path;
    SetDlgItemText(1003, g_strStatus);
    if (const QString error = SaveWholeFile(chosen->path, frame).error; !error.isEmpty())
        MessageBox(error);
}

// Reads a frame file chosen by the user; reports and returns nothing when it cannot be used.
std::optional<std::vector<uint8_t>> CTarvelDlg::ReadChosenFrame(const QString& path)
{
    FileResult file = ReadFrameFile(path);
    if (!file.error.isEmpty()) {
        MessageBox(file.error);
        return std::nullopt;
    }
    // The move is needed because bytes is a member of a local: returning it plainly would copy the
    // whole frame.
    return std::move(file.bytes);
}

// Both viewers share this path and differ only in the render function, which also supplies the
// position at which the picture is drawn.
void CTarvelDlg::ViewFrame(FramePicture (*render)(std::span<const uint8_t>))
{
    const FileDialogSpec fileDlg{.kind = FileDialogKind::Open, .flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT};
    const std::optional<ChosenFile> chosen = DoFileDialog(fileDlg);
    if (!chosen)
        return;
    g_strStatus = chosen->path;
    SetDlgItemText(1003, g_strStatus);
    const std::optional<std::vector<uint8_t>> frame = ReadChosenFrame(chosen->path);
    if (!frame)
        return;
    // ReadChosenFrame has refused anything under 307200 bytes, so render gets a full frame and its
    // pixel count matches the 640 x 480 passed to DrawPicture.
    const FramePicture picture = render(*frame);
    DrawPicture(picture.originX, picture.originY, kFrameWidth, kFrameHeight, picture.pixels);
}

void CTarvelDlg::OnViewGrayFrame() { ViewFrame(RenderGrayFrame); }

void CTarvelDlg::OnViewPackedFrame() { ViewFrame(RenderPackedFrame); }

void CTarvelDlg::OnFrameToBmp()
{
    const FileDialogSpec frameDlg{.kind = FileDialogKind::Open,
        .defaultExt = QStringLiteral("bmp"),
        .filter = QStringLiteral("bin Files (*.bin)||")};
    const std::optional<ChosenFile> frameFile = DoFileDialog(frameDlg);
    if (!frameFile)
        return;
    // The frame is checked before the second dialog, so a file that is too short is reported
    // without asking for a BMP name.
    const std::optional<std::vector<uint8_t>> p_image_buf = ReadChosenFrame(frameFile->path);
    if (!p_image_buf)
        return;

    const FileDialogSpec bmpDlg{.kind = FileDialogKind::Open,
        .defaultExt = QStringLiteral("bmp"),
        .filter = QStringLiteral("bitmap Files (*.bmp)||")};
    const std::optional<ChosenFile> bmpFile = DoFileDialog(bmpDlg);
    if (!bmpFile)
        return;

    // The length check above rules out the empty result, so this is 921654 bytes for any accepted
    // file; bytes after the first 307200 play no part.
    const std::vector<uint8_t> bmp = FrameToBmp(*p_image_buf);
    g_strStatus = g_strStatus + QLatin1Char('\r') + bmpFile->path;
    SetDlgItemText(1003, g_strStatus);
    if (const QString error = SaveWholeFile(bmpFile->path, bmp).error; !error.isEmpty())
        MessageBox(error);
}
