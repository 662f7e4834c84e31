// SPDX-License-Identifier: Apache-2.0
// The four update commands: pick a file and carry it to the splicer as an update stream.

#include "dialog/TarvelDlg.h"
#include "files/InputFile.h"
#include "usb/StopSignals.h"
#include "usb/UpdateStream.h"
#include "usb/UpdateTexts.h"
#include "usb/UsbLink.h"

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

void CTarvelDlg::RunUpdate()
{
    g_strStatus = QString();
    SetDlgItemText(1005, g_strStatus);
    SetDlgItemText(1003, g_strStatus);

    if (!OpenSplicerOrReport())
        return;
    DeviceSession device(g_pUsbDev);
    g_strStatus = QString::fromLatin1(kSuccessOpeningDevice);
    SetDlgItemText(1003, g_strStatus);

    const FileDialogSpec filedlg{.kind = FileDialogKind::Open, .flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT};

    ConfigureSplicer(g_pUsbDev);
    ClaimSplicer(g_pUsbDev);

    if (const std::optional<ChosenFile> chosen = DoFileDialog(filedlg)) {
        const QString filepath = chosen->path;
        g_strStatus = g_strStatus + QLatin1Char('\r') + filepath;
        SetDlgItemText(1003, g_strStatus);

        InputFile file = ReadInputFile(LocalPath(filepath));
        if (file.ok() && file.bytes.empty()) {
            g_strStatus = g_strStatus + QLatin1Char('\r') + QStringLiteral("The file is empty: nothing was sent.");
            SetDlgItemText(1003, g_strStatus);
            file.error = QStringLiteral("\"%1\" is empty: nothing was sent.").arg(filepath).toStdString();
        }
        if (!file.ok()) {
            MessageBox(QString::fromStdString(file.error));
            return;
        }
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

        // Past 65535 blocks a 16-bit range would wrap: 4 GiB - 1 bytes make 2^26 blocks, within an int.
        m_ctrlProgress.SetRange32(0, static_cast<int>(count));
        m_ctrlProgress.SetPos(0);
        m_ctrlProgress.SetStep(1);

        UpdateNotifications notifications;
        notifications.headerSent = [this] {
            SetDlgItemText(1005, QString::fromLatin1(kPleaseWait));
            RefreshDisplayIfDue();
        };
        notifications.blockSent = [this](uint32_t index) {
            g_strStatus = QString::number(index);
            SetDlgItemText(1005, g_strStatus);
            m_ctrlProgress.StepIt();
            RefreshDisplayIfDue();
        };
        const TransferOutcome outcome
            = SendUpdateStream(g_pUsbDev, m_nUpdateMode, file.bytes, notifications, StopRequested);
        if (outcome.cancelled()) {
            device.Close();
            ReportStop(StoppedUpdateText(StopSignal(), outcome.completed, count));
            return;
        }
        if (!outcome.done()) {
            ReportDeviceFailure(kErrorWriting, outcome.libusbResult);
            return;
        }

        file.bytes = {};
        const QString str = QString::fromStdString(TotalText(length));
        m_ctrlProgress.SetPos(length);
        SetDlgItemText(1005, str);
        g_strStatus = QString::fromLatin1(kTransmissionComplete);
        SetDlgItemText(1005, g_strStatus);
    }

    g_strStatus = QString::fromLatin1(device.Close() == 0 ? kCloseDeviceSuccess : kCloseDeviceFailed);
    SetDlgItemText(1005, g_strStatus);
}
