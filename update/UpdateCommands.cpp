// The four update commands: pick a file and carry it to the splicer as an update stream.

#include "dialog/FileIo.h"
#include "dialog/TarvelDlg.h"
#include "update/UpdateStream.h"
#include "update/UpdateTexts.h"
#include "usb/UsbFailure.h"
#include "usb/UsbLink.h"

// The four handlers differ only in the number they store. It has to be set before RunUpdate, which
// hands m_nUpdateMode to SendUpdateStream.
void CTarvelDlg::OnProgramUpdate()
{
    m_nUpdateMode = 1;
    RunUpdate();
}

void CTarvelDlg::OnFirmwareUpdate()
{
    m_nUpdateMode = 2;
    RunUpdate();
}

void CTarvelDlg::OnUpdateMode0()
{
    m_nUpdateMode = 0;
    RunUpdate();
}

void CTarvelDlg::OnUpdateMode3()
{
    m_nUpdateMode = 3;
    RunUpdate();
}

// The splicer is opened, configured and claimed before the file dialog appears, so it stays open
// while the user chooses. Once OpenSplicerOrReport has succeeded, every way out has to call
// CloseDevice: the two early returns do so themselves, and the rest reach the close at the end.
void CTarvelDlg::RunUpdate()
{
    g_strStatus = QString();
    SetDlgItemText(1005, g_strStatus);
    SetDlgItemText(1003, g_strStatus);

    if (!OpenSplicerOrReport())
        return;
    g_strStatus = QString::fromLatin1(kSuccessOpeningDevice);
    SetDlgItemText(1003, g_strStatus);

    const FileDialogSpec filedlg{.kind = FileDialogKind::Open, .flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT};

    ConfigureSplicer();
    ClaimSplicer();

    // Cancelling skips the whole transfer and goes straight to the close at the end.
    if (const std::optional<ChosenFile> chosen = DoFileDialog(filedlg)) {
        const QString filepath = chosen->path;
        g_strStatus = g_strStatus + QLatin1Char('\r') + filepath;
        SetDlgItemText(1003, g_strStatus);

        // The header counts blocks in 32 bits; a longer file would be announced wrongly.
        FileResult file = ReadWholeFile(filepath, UINT32_MAX);
        // An empty file gets its own message here. SendUpdateStream would refuse it too, but its
        // false would be shown as a write error although no transfer took place.
        if (!file.error.isEmpty() || file.bytes.empty()) {
            if (file.error.isEmpty()) {
                file.error = QStringLiteral("\"%1\" is empty: nothing was sent.").arg(filepath);
                g_strStatus = g_strStatus + QLatin1Char('\r') + QStringLiteral("The file is empty: nothing was sent.");
                SetDlgItemText(1003, g_strStatus);
            }
            MessageBox(file.error);
            CloseDevice();
            return;
        }
        // Nothing is lost in the cast as long as the read above keeps its UINT32_MAX limit.
        const uint32_t length = static_cast<uint32_t>(file.bytes.size());

        QString tmp_status = QString::fromStdString(FileSizeText(length));
        g_strStatus = g_strStatus + QLatin1Char('\r');
        g_strStatus = g_strStatus + tmp_status;
        SetDlgItemText(1003, g_strStatus);

        const uint32_t count = UpdateBlockCount(length);
        tmp_status = QString::fromStdString(BlockCountText(count));
        g_strStatus = g_strStatus + QLatin1Char('\r');
        g_strStatus = g_strStatus + tmp_status;
        SetDlgItemText(1003, g_strStatus);

        // The bar moves one step per data block: blockSent steps it, while headerSent changes only
        // the text in 1005.
        m_ctrlProgress.SetRange(0, count);
        m_ctrlProgress.SetPos(0);
        m_ctrlProgress.SetStep(1);

        UpdateNotifications notifications;
        notifications.headerSent = [this] {
            SetDlgItemText(1005, QString::fromLatin1(kPleaseWait));
            RefreshDisplayIfDue();
        };
        notifications.blockSent = [this](uint32_t index) {
            // Replaces the collected status text with the index alone, counted from 0, so the
            // first block shows as 0. Control 1003 keeps the path, size and block count that were
            // written to it earlier.
            g_strStatus = QString::number(index);
            SetDlgItemText(1005, g_strStatus);
            m_ctrlProgress.StepIt();
            RefreshDisplayIfDue();
        };
        // Stays 0 when no transfer was made; a failed transfer leaves its libusb result here for
        // FailureCauseLine.
        int failedResult = 0;
        if (!SendUpdateStream(g_pUsbDev, m_nUpdateMode, file.bytes, notifications, &failedResult)) {
            // By now g_strStatus may hold a block index; the cause goes under what 1003 shows.
            if (const std::string cause = FailureCauseLine(failedResult); !cause.empty())
                SetDlgItemText(1003, GetDlgItemText(1003) + QLatin1Char('\r') + QString::fromStdString(cause));
            MessageBox(QString::fromLatin1(kErrorWriting));
            CloseDevice();
            return;
        }

        // The data is dropped here, so the total below comes from length, which was taken earlier;
        // file.bytes.size() is now 0.
        file.bytes = {};
        const QString str = QString::fromStdString(TotalText(length));
        m_ctrlProgress.SetPos(length);
        SetDlgItemText(1005, str);
        g_strStatus = QString::fromLatin1(kTransmissionComplete);
        SetDlgItemText(1005, g_strStatus);
    }

    // Reached after a complete transfer and after a cancelled dialog. The result of the close
    // replaces whatever 1005 showed.
    g_strStatus = QString::fromLatin1(CloseDevice() == 0 ? kCloseDeviceSuccess : kCloseDeviceFailed);
    SetDlgItemText(1005, g_strStatus);
}
