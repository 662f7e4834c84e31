// SPDX-License-Identifier: Apache-2.0
// Frame read-back, the two frame viewers and the frame-to-BMP export.

#include "dialog/TarvelDlg.h"
#include "files/FrameFile.h"
#include "files/SafeSave.h"
#include "files/Sha256.h"
#include "formats/FrameFormat.h"
#include "usb/FrameReadBack.h"
#include "usb/JobCause.h"
#include "usb/SplicerLine.h"
#include "usb/StopSignals.h"
#include "usb/UsbFailure.h"
#include "usb/UsbLink.h"

void CTarvelDlg::OnReadFrame()
{
    std::optional<UsbThreadJob> job = OpenSplicerOrReport(kReadFrameJob);
    if (!job)
        return;
    // Zeroed, so blocks that never arrived are saved as zeros rather than leftover memory.
    std::vector<uint8_t> frame(kFrameBytes);
    ShowStatus(1003, TrQ(kFrameDeviceOpened));

    if (const int configured = job->Configure(); configured < 0) {
        ReportDeviceFailure(job->Job().ConfigurationRefused(configured), &job->Job());
        return;
    }
    if (const int claimed = job->Claim(); ClaimRefused(claimed)) {
        // Nothing could come from the splicer: the command ends before the reads.
        ShowStatus(1003, TrQ(kErrorOpeningDevice));
        ReportDeviceFailure(job->Job().ClaimWasRefused(claimed), &job->Job());
        return;
    }

    m_ctrlProgress.SetRange(0, kFrameBlocks - 1);
    m_ctrlProgress.SetPos(0);
    m_ctrlProgress.SetStep(1);
    const TransferOutcome outcome = m_follower.Follow(
        job->Job().Subject(),
        [&](const TransferWatch& watch) { return job->Job().ReadBack(std::span<uint8_t, kFrameBytes>(frame), watch); },
        [this](uint64_t) { m_ctrlProgress.StepIt(); });
    JobEnding ending = TransferEnded(outcome, *job);
    if (ending.result == JobResult::Stopped) {
        ReportStopped(ending, *job);
        return;
    }
    // A failed read still offers its partial frame for saving; its job ends when that does.
    if (ending.result == JobResult::Failed)
        ReportDeviceFailure(ending, nullptr);
    else
        ShowOutcome(ending.line);

    MessageBox(TrQ(job->Close() == 0 ? kFrameCloseSuccess : kFrameCloseFailed));

    const FileDialogSpec fileDlg{.kind = FileDialogKind::Open,
        .title = JobChooserTitle(JobTitle(kReadFrameJob, std::nullopt), job->Splicer()),
        .defaultExt = QStringLiteral("bin"),
        .filter = TrQ("bin Files (*.bin)||"),
        .fileKind = FileKind::Frames};
    // The frame exists nowhere else: a failed save offers the chooser again until one succeeds
    // or the user cancels.
    const QString opened = g_strStatus;
    for (;;) {
        const std::optional<ChosenFile> chosen = DoFileDialog(fileDlg);
        if (!chosen) {
            // A stop signal closes the box or the chooser: the frame that was read goes with the
            // window, and the job says so in the signal's name.
            const int signal = StopSignal();
            if (signal != 0)
                ReportStop(StoppedReadText(signal));
            SplicerJob::NotSaved(ending, JobResult::Stopped, signal != 0 ? StoppedBy(signal) : kFrameNotChosen);
            EndJob(job->Job(), ending);
            return;
        }
        ShowStatus(1003, opened + QLatin1Char('\r') + chosen->path);
        const SaveResult saved = SaveWholeFile(LocalPath(chosen->path), frame);
        if (saved.ok()) {
            job->Job().Saved(LocalPath(chosen->path), frame, ending);
            if (ending.result == JobResult::Done)
                ShowOutcome(ending.line);
            EndJob(job->Job(), ending);
            return;
        }
        ShowError(saved.error);
    }
}

// Reads a frame file chosen by the user; reports and returns nothing when it cannot be used.
std::optional<std::vector<uint8_t>> CTarvelDlg::ReadChosenFrame(const QString& path)
{
    InputFile file = ReadFrameFile(LocalPath(path));
    if (!file.ok()) {
        ShowError(file.error);
        return std::nullopt;
    }
    return std::move(file.bytes);
}

void CTarvelDlg::ViewFrame(Picture (*render)(std::span<const uint8_t>))
{
    const FileDialogSpec fileDlg{
        .kind = FileDialogKind::Open, .flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, .fileKind = FileKind::Frames};
    const std::optional<ChosenFile> chosen = DoFileDialog(fileDlg);
    if (!chosen)
        return;
    ShowStatus(1003, chosen->path);
    const std::optional<std::vector<uint8_t>> frame = ReadChosenFrame(chosen->path);
    if (!frame)
        return;
    DrawPicture(render(*frame));
}

void CTarvelDlg::OnViewGrayFrame() { ViewFrame(RenderGrayFrame); }

void CTarvelDlg::OnViewPackedFrame() { ViewFrame(RenderPackedFrame); }

void CTarvelDlg::OnFrameToBmp()
{
    const FileDialogSpec frameDlg{.kind = FileDialogKind::Open,
        .defaultExt = QStringLiteral("bmp"),
        .filter = TrQ("bin Files (*.bin)||"),
        .fileKind = FileKind::Frames};
    const std::optional<ChosenFile> frameFile = DoFileDialog(frameDlg);
    if (!frameFile)
        return;
    const std::optional<std::vector<uint8_t>> p_image_buf = ReadChosenFrame(frameFile->path);
    if (!p_image_buf)
        return;

    const FileDialogSpec bmpDlg{.kind = FileDialogKind::Open,
        .defaultExt = QStringLiteral("bmp"),
        .filter = TrQ("bitmap Files (*.bmp)||"),
        .fileKind = FileKind::Pictures};
    const std::optional<ChosenFile> bmpFile = DoFileDialog(bmpDlg);
    if (!bmpFile)
        return;

    if (!OutputsUsable({frameFile->path}, {bmpFile->path}))
        return;
    const std::vector<uint8_t> bmp = FrameToBmp(*p_image_buf);
    AppendStatus(1003, bmpFile->path);
    ShowError(SaveWholeFile(LocalPath(bmpFile->path), bmp).error);
}
