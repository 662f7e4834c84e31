// SPDX-License-Identifier: Apache-2.0
// The four update commands: pick a file and carry it to the splicer as an update stream.

#include "dialog/TarvelDlg.h"
#include "files/InputFile.h"
#include "files/Sha256.h"
#include "usb/JobCause.h"
#include "usb/SplicerLine.h"
#include "usb/StopSignals.h"
#include "usb/UpdateStream.h"
#include "usb/UpdateTexts.h"
#include "usb/UsbFailure.h"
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

    std::optional<UsbThreadJob> job = OpenSplicerOrReport(kUpdateJob);
    if (!job)
        return;
    ShowStatus(1003, TrQ(kSuccessOpeningDevice));

    // Read-only files may be picked; the overwrite prompt is part of how the chooser is set up
    // and never shows for an open chooser.
    const FileDialogSpec filedlg{.kind = FileDialogKind::Open,
        .title = JobChooserTitle(JobTitle(kUpdateJob, m_nUpdateMode), job->Splicer()),
        .flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
        .fileKind = FileKind::Updates};

    job->Configure();
    if (const int claimed = job->Claim(); ClaimRefused(claimed)) {
        // Nothing could reach the splicer: the command ends before a file is chosen.
        ShowStatus(1003, TrQ(kErrorOpeningDevice));
        ReportDeviceFailure(job->Job().ClaimWasRefused(claimed), &job->Job());
        return;
    }

    const std::optional<ChosenFile> chosen = DoFileDialog(filedlg);
    if (!chosen) {
        // Nothing was sent: no job for the history, but a script waiting on the bus learns the end,
        // and why: a stop signal closes the chooser as a cancel would.
        const int signal = StopSignal();
        emit JobFinished(QString::fromLatin1(kUpdateJob), QString::fromLatin1(JobResultWord(JobResult::Stopped)),
            signal != 0 ? QString::fromStdString(StoppedBy(signal)) : QStringLiteral("no file was chosen"));
        ShowStatus(1005, TrQ(job->Close() == 0 ? kCloseDeviceSuccess : kCloseDeviceFailed));
        if (signal != 0)
            ReportStop(StoppedUpdateText(signal, 0, 0));
        return;
    }
    // The job's time is the reading's and the transfer's; the chooser before it was the user's.
    job->Job().RestartClock();
    job->Job().NameFile(LocalPath(chosen->path));
    std::optional<std::vector<uint8_t>> file = ReadUpdateFile(chosen->path, job->Job());
    if (!file)
        return;
    const TransferOutcome outcome = SendUpdate(*file, *job);
    if (!ReportUpdate(outcome, *job))
        return;
    ShowStatus(1005, TrQ(job->Close() == 0 ? kCloseDeviceSuccess : kCloseDeviceFailed));
    EndJob(job->Job(), JobEnding{});
}

std::optional<std::vector<uint8_t>> CTarvelDlg::ReadUpdateFile(const QString& filepath, SplicerJob& job)
{
    AppendStatus(1003, filepath);
    // A FIFO may have no writer yet: the window stays alive while it waits, and a stop signal or
    // the close box ends the read, and with it the command, which releases the splicer.
    const CancelCheck stopOrClose = [this](int) {
        RefreshDisplayIfDue();
        return StopSignal() != 0 || CloseRequested();
    };
    // Hashed as it is read, so that a large file is read once.
    Sha256 hash;
    InputFile file = ReadInputFile(LocalPath(filepath), kLargestInput, stopOrClose,
        [&hash](std::span<const uint8_t> piece) { hash.Update(piece); });
    if (file.stopped) {
        if (StopSignal() != 0)
            ReportStop(file.error);
        EndJob(job, SplicerJob::StoppedBeforeTransfer(kWindowClosed));
        return std::nullopt;
    }
    const auto emptyFile = [&] { return EmptyFileText(filepath.toStdString()); };
    const bool empty = file.ok() && file.bytes.empty();
    if (empty) {
        AppendStatus(1003, TrQ(kEmptyFileStatus));
        file.error = emptyFile();
    }
    if (!file.ok()) {
        // A read error's sentence comes from the reader in the user's words only.
        EndJob(job, SplicerJob::InputRefused(empty ? Untranslated(emptyFile) : file.error));
        MessageBox(QString::fromStdString(file.error));
        return std::nullopt;
    }
    const uint32_t length = static_cast<uint32_t>(file.bytes.size());
    job.Carry(file.bytes, hash.HexDigest());
    AppendStatus(1003, QString::fromStdString(FileSizeText(length)));
    AppendStatus(1003, QString::fromStdString(BlockCountText(UpdateBlockCount(length))));
    return std::move(file.bytes);
}

TransferOutcome CTarvelDlg::SendUpdate(std::span<const uint8_t> file, UsbThreadJob& job)
{
    const uint32_t count = job.Job().Blocks();
    // Past 65535 blocks a 16-bit range would wrap: 4 GiB - 1 bytes make 2^26 blocks, within an int.
    m_ctrlProgress.SetRange32(0, static_cast<int>(count));
    m_ctrlProgress.SetPos(0);
    m_ctrlProgress.SetStep(1);

    return m_follower.Follow(
        job.Job().Subject(), [&](const TransferWatch& watch) { return job.Job().Send(file, watch); },
        // Event 0 is the header, 1 to count - 1 the data blocks from 0, count the final transfer.
        [this, count](uint64_t event) {
            if (event == 0) {
                SetDlgItemText(1005, TrQ(kPleaseWait));
            } else if (event < count) {
                ShowStatus(1005, QString::number(event - 1));
                m_ctrlProgress.StepIt();
            }
        });
}

bool CTarvelDlg::ReportUpdate(const TransferOutcome& outcome, UsbThreadJob& job)
{
    const JobEnding ending = TransferEnded(outcome, job);
    if (ending.result == JobResult::Stopped) {
        ReportStopped(ending, job);
        return false;
    }
    if (ending.result == JobResult::Failed) {
        ReportDeviceFailure(ending, &job.Job());
        return false;
    }
    ShowOutcome(ending.line);
    const uint32_t length = static_cast<uint32_t>(*job.Job().Record().bytes);
    m_ctrlProgress.SetPos(length);
    SetDlgItemText(1005, QString::fromStdString(TotalText(length)));
    ShowStatus(1005, TrQ(kTransmissionComplete));
    return true;
}
