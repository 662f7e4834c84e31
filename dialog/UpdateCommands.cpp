// SPDX-License-Identifier: Apache-2.0
// The four update commands: pick a file and carry it to the splicer as an update stream.

#include "dialog/TarvelDlg.h"
#include "files/InputFile.h"
#include "usb/SplicerLine.h"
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
    ShowStatus(1005, QString());
    ShowStatus(1003, QString());

    std::optional<DeviceSession> device = OpenSplicerOrReport();
    if (!device)
        return;
    ShowStatus(1003, TrQ(kSuccessOpeningDevice));

    // Read-only files may be picked; the overwrite prompt is part of how the chooser is set up
    // and never shows for an open chooser.
    const FileDialogSpec filedlg{.kind = FileDialogKind::Open, .flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT};

    device->Configure();
    device->Claim();

    if (const std::optional<ChosenFile> chosen = DoFileDialog(filedlg)) {
        std::optional<std::vector<uint8_t>> file = ReadUpdateFile(chosen->path);
        if (!file)
            return;
        const TransferOutcome outcome = SendUpdate(*file, device->Address());
        if (!ReportUpdate(outcome, *device, static_cast<uint32_t>(file->size())))
            return;
    }

    ShowStatus(1005, TrQ(device->Close() == 0 ? kCloseDeviceSuccess : kCloseDeviceFailed));
}

std::optional<std::vector<uint8_t>> CTarvelDlg::ReadUpdateFile(const QString& filepath)
{
    AppendStatus(1003, filepath);
    // A FIFO may have no writer yet: the window stays alive while it waits, and a stop signal or
    // the close box ends the read, and with it the command, which releases the splicer.
    const CancelCheck stopOrClose = [this](int) {
        RefreshDisplayIfDue();
        return StopSignal() != 0 || CloseRequested();
    };
    InputFile file = ReadInputFile(LocalPath(filepath), kLargestInput, stopOrClose);
    if (file.stopped) {
        if (StopSignal() != 0)
            ReportStop(file.error);
        return std::nullopt;
    }
    if (file.ok() && file.bytes.empty()) {
        AppendStatus(1003, TrQ(kEmptyFileStatus));
        file.error = EmptyFileText(filepath.toStdString());
    }
    if (!file.ok()) {
        MessageBox(QString::fromStdString(file.error));
        return std::nullopt;
    }
    const uint32_t length = static_cast<uint32_t>(file.bytes.size());
    AppendStatus(1003, QString::fromStdString(FileSizeText(length)));
    AppendStatus(1003, QString::fromStdString(BlockCountText(UpdateBlockCount(length))));
    return std::move(file.bytes);
}

TransferOutcome CTarvelDlg::SendUpdate(std::span<const uint8_t> file, DeviceAddress address)
{
    const uint32_t count = UpdateBlockCount(static_cast<uint32_t>(file.size()));
    // Past 65535 blocks a 16-bit range would wrap: 4 GiB - 1 bytes make 2^26 blocks, within an int.
    m_ctrlProgress.SetRange32(0, static_cast<int>(count));
    m_ctrlProgress.SetPos(0);
    m_ctrlProgress.SetStep(1);

    UpdateNotifications notifications;
    notifications.headerSent = [this] {
        SetDlgItemText(1005, TrQ(kPleaseWait));
        RefreshDisplayIfDue();
    };
    notifications.blockSent = [this](uint32_t index) {
        ShowStatus(1005, QString::number(index));
        m_ctrlProgress.StepIt();
        AdvanceTransferLine();
        RefreshDisplayIfDue();
    };
    StartTransferLine(address, count);
    return SendUpdateStream(g_pUsbDev, m_nUpdateMode, file, notifications, StopRequested);
}

bool CTarvelDlg::ReportUpdate(const TransferOutcome& outcome, DeviceSession& device, uint32_t length)
{
    const uint32_t count = UpdateBlockCount(length);
    if (outcome.cancelled()) {
        ShowOutcome(StoppedLine(SignalName(StopSignal()), outcome.completed, count, true));
        device.Close();
        ReportStop(StoppedUpdateText(StopSignal(), outcome.completed, count));
        return false;
    }
    if (!outcome.done()) {
        ReportDeviceFailure(
            kErrorWriting, TransferFailedLine(device.Address(), outcome.libusbResult, outcome.completed, count, true));
        return false;
    }
    ShowOutcome(UpdateDoneLine(device.Address(), length, count, TransferSeconds()));
    m_ctrlProgress.SetPos(length);
    SetDlgItemText(1005, QString::fromStdString(TotalText(length)));
    ShowStatus(1005, TrQ(kTransmissionComplete));
    return true;
}
