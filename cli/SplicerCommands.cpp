// SPDX-License-Identifier: Apache-2.0
#include "cli/SplicerCommands.h"

#include "cli/ChosenSplicer.h"
#include "cli/Inputs.h"
#include "cli/Outputs.h"
#include "cli/ProgressLine.h"
#include "cli/Report.h"
#include "cli/SealedInput.h"
#include "cli/Station.h"
#include "cli/UpdateAll.h"
#include "files/FileName.h"
#include "files/History.h"
#include "files/InputFile.h"
#include "files/SafeSave.h"
#include "files/Sha256.h"
#include "formats/Catalogue.h"
#include "formats/FrameFormat.h"
#include "usb/FrameReadBack.h"
#include "usb/SplicerJob.h"
#include "usb/StopSignals.h"
#include "usb/UpdateStream.h"
#include "usb/UpdateTexts.h"
#include "usb/UsbFailure.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

SplicerJob BeginJob(const char* name, const std::string& path, std::optional<uint8_t> mode = {})
{
    return SplicerJob("tarvel-cli", TARVEL_VERSION, name, mode, path);
}

// Writes the job into the history; a history that cannot be written costs a warning, never the job.
void Keep(SplicerJob& job, const JobEnding& ending, const Printer& printer)
{
    if (const std::string warning = job.Keep(ending); !warning.empty())
        printer.NotInHistory(warning);
    printer.Record(HistoryLine(job.Record()));
}

// The splicer for a job, held by it, or the job kept as failed or stopped when there is none;
// usage errors are not jobs.
int OpenForJob(const Arguments& arguments, SplicerJob& job, const Printer& printer)
{
    std::optional<DeviceSession> device;
    const int opened = OpenChosenSplicer(arguments, StopRequested, device, printer);
    if (opened == kDone)
        job.Hold(std::move(*device));
    else if (opened == kDeviceFailure)
        Keep(job, SplicerJob::OpeningFailed(), printer);
    else if (opened > 128)
        Keep(job, SplicerJob::StoppedWaiting(opened - 128), printer);
    return opened;
}

// A job that failed or was stopped before it was done: the splicer closed, the job kept, its
// message said (`failedMessage`, the failure's message as said here, with the ending's why under
// it), the retries its record counts, and its outcome line last.
int EndUndone(SplicerJob& job, const JobEnding& ending, const std::string& failedMessage, const Printer& printer)
{
    if (job.Holds())
        job.Close();
    Keep(job, ending, printer);
    const int status = ending.result == JobResult::Stopped
        ? Stopped(ending.stopText, printer)
        : printer.Fail(kDeviceFailure, ending.why.empty() ? failedMessage : failedMessage + "\n" + ending.why);
    if (const uint64_t retries = job.Record().retries)
        printer.Say(RetriesText(retries));
    return printer.Outcome(status, ending.line);
}

// The job's refusal to be opened, as the job says it.
int EndRefused(SplicerJob& job, const JobEnding& refused, const Printer& printer)
{
    return EndUndone(job, refused, Tr(refused.message), printer);
}

// The bytes to send: those update --all read and sealed for this child, or FILE read here, hashed
// on the way; nullopt with the command's end said.
struct Carried {
    std::optional<std::vector<uint8_t>> read;
    std::optional<SealedView> sealed;
    std::span<const uint8_t> data;
};

bool TakeBytes(const Arguments& arguments, Carried& carried, Sha256& hash, int& status, const Printer& printer)
{
    const std::string& path = arguments.positional[0];
    if (const std::optional<std::string> inputFd = arguments.Option("--input-fd")) {
        carried.sealed.emplace(*inputFd);
        if (!carried.sealed->Error().empty()) {
            status = printer.Fail(kUsageError, carried.sealed->Error());
            return false;
        }
        carried.data = carried.sealed->Bytes();
        hash.Update(carried.data);
        return true;
    }
    const ReadPiece hashed = [&hash](std::span<const uint8_t> piece) { hash.Update(piece); };
    if (!(carried.read = Input(path, ReadInputFile(path, kLargestInput, StopRequested, hashed), status, printer)))
        return false;
    carried.data = *carried.read;
    return true;
}

int Update(const Arguments& arguments, uint8_t mode, const Printer& printer)
{
    const std::string& path = arguments.positional[0];
    SplicerJob job = BeginJob(kUpdateJob, path, mode);
    // update --all hands each of its updates the checksum of what it read: a check of the bytes the
    // child is about to send, never what it records. The record and the checksum line carry the
    // hash of the bytes sent, whoever started the update.
    const std::optional<std::string> expected = arguments.Option("--sha256");
    if (expected && !IsSha256Hex(*expected))
        return printer.Fail(kUsageError, Tr("--sha256 takes 64 lower-case hex digits"));
    Sha256 hash;
    // A child of update --all takes the bytes its parent read and checked; FILE only names them.
    Carried carried;
    if (int status = kDone; !TakeBytes(arguments, carried, hash, status, printer))
        return status;
    const std::span<const uint8_t> data = carried.data;
    if (data.empty())
        return printer.Fail(kUsageError, EmptyFileText(ShownName(path)));
    const std::string sha256 = hash.HexDigest();
    if (expected && *expected != sha256)
        return printer.Fail(kUsageError,
            Format(Tr("the bytes to send have the checksum %s, not the %s that --sha256 gives: nothing was sent"),
                sha256.c_str(), expected->c_str()));
    const uint32_t length = static_cast<uint32_t>(data.size());
    job.Carry(data, sha256);
    const uint32_t count = job.Blocks();
    printer.Checksum(ChecksumLine(sha256, path));

    if (const int opened = OpenForJob(arguments, job, printer); opened != kDone)
        return opened;
    printer.Say(Tr(kSuccessOpeningDevice));
    printer.Say(ShownName(path));
    job.Configure();
    if (const int claimed = job.Claim(); ClaimRefused(claimed))
        return EndRefused(job, job.ClaimWasRefused(claimed), printer);
    printer.Say(FileSizeText(length));
    printer.Say(BlockCountText(count));

    printer.Begun(job.Begin());
    ProgressLine progress = printer.Progress(job.Subject());
    const TransferOutcome outcome = job.Send(data, progress.Watch(StopRequested));
    progress.Finish();
    const JobEnding ending = job.TransferEnded(outcome);
    if (ending.result != JobResult::Done)
        return EndUndone(job, ending, Tr(ending.message ? ending.message : ""), printer);
    const bool closed = job.Close() == 0;
    Keep(job, ending, printer);
    printer.Say(TotalText(length));
    printer.Say(Tr(kTransmissionComplete));
    if (!closed) {
        // The splicer took the whole stream: the update is done, as its record says, and the close
        // that failed after it is worth a warning, not a failure.
        printer.Say(Tr(kCloseDeviceFailed));
        printer.Warn(Tr("the splicer took the whole update, but closing it failed"));
    } else {
        printer.Say(Tr(kCloseDeviceSuccess));
    }
    // The retries are in the outcome line.
    return printer.Outcome(kDone, ending.line);
}

}  // namespace

int ReadFrameCommand(const Arguments& arguments, const Printer& printer)
{
    if (arguments.positional.size() != 1)
        return printer.Fail(kUsageError, Tr("read-frame takes one OUT.bin"));
    const std::string& path = arguments.positional[0];
    if (arguments.Option("--json") && SaveDescriptor(path) == STDOUT_FILENO)
        return printer.Fail(kUsageError,
            Tr("--json prints the job's record on standard output, where the frame would go: "
               "save the frame to a file"));
    SplicerJob job = BeginJob(kReadFrameJob, path);
    if (const int opened = OpenForJob(arguments, job, printer); opened != kDone)
        return opened;
    printer.Say(Tr(kFrameDeviceOpened));
    if (const int configured = job.Configure(); configured < 0)
        return EndRefused(job, job.ConfigurationRefused(configured), printer);
    if (const int claimed = job.Claim(); ClaimRefused(claimed))
        return EndRefused(job, job.ClaimWasRefused(claimed), printer);
    std::vector<uint8_t> frame(kFrameBytes);
    ProgressLine progress = printer.Progress(job.Subject());
    const TransferOutcome outcome = job.ReadBack(std::span<uint8_t, kFrameBytes>(frame), progress.Watch(StopRequested));
    progress.Finish();
    JobEnding ending = job.TransferEnded(outcome);
    // A script must not take a partly read frame for a picture: nothing is saved then.
    if (ending.result != JobResult::Done)
        return EndUndone(
            job, ending, ending.message ? Format(Tr("%s(nothing was saved)"), Tr(ending.message)) : "", printer);
    // A failed close ends the command with 1: its text is then the error, which -q keeps.
    const bool closed = job.Close() == 0;
    if (closed)
        printer.Say(Tr(kFrameCloseSuccess));
    else
        printer.Show(Tr(kFrameCloseFailed));
    if (const SaveResult saved = SaveWholeFile(path, frame); !saved.ok()) {
        SplicerJob::NotSaved(ending, JobResult::Failed, saved.error);
        Keep(job, ending, printer);
        return printer.Outcome(SaveFailed(saved, printer), ending.line);
    }
    job.Saved(path, frame, ending);
    Keep(job, ending, printer);
    printer.Say(std::string(Tr(kFrameDeviceOpened)) + "\r" + ShownName(path));
    printer.Show(Format(Tr("saved %s (%zu bytes)"), ShownName(path).c_str(), frame.size()));
    // The retries are in the outcome line.
    return printer.Outcome(closed ? kDone : kDeviceFailure, ending.line);
}

namespace {

// --mode as given, checked: the header's fill byte it names, or nullopt with the usage error said.
std::optional<uint8_t> ModeOption(const std::optional<std::string>& given, int& status, const Printer& printer)
{
    static const std::map<std::string, uint8_t> modes
        = {{"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {"program", 1}, {"firmware", 2}};
    if (!given)
        return 1;
    const auto known = modes.find(*given);
    if (known == modes.end()) {
        status = printer.Fail(
            kUsageError, Format(Tr("unknown mode '%s': use 0, 1, 2, 3, program or firmware"), given->c_str()));
        return std::nullopt;
    }
    return known->second;
}

}  // namespace

int UpdateCommand(const Arguments& arguments, const Printer& printer)
{
    if (arguments.positional.size() != 1)
        return printer.Fail(kUsageError, Tr("update takes one FILE"));
    const std::optional<std::string> modeOption = arguments.Option("--mode");
    int status = kDone;
    const std::optional<uint8_t> mode = ModeOption(modeOption, status, printer);
    if (!mode)
        return status;
    if (!arguments.Option("--all"))
        return Update(arguments, *mode, printer);
    return UpdateAll(
        {arguments.positional[0], modeOption, GivenChoiceOption(arguments), arguments.Option("--wait")}, printer);
}

int StationCommand(const Arguments& arguments, const Printer& printer)
{
    if (arguments.positional.size() != 1)
        return printer.Fail(kUsageError, Tr("station takes one FILE"));
    const std::optional<std::string> modeOption = arguments.Option("--mode");
    int status = kDone;
    if (!ModeOption(modeOption, status, printer))
        return status;
    std::optional<size_t> count;
    if (const std::optional<std::string> given = arguments.Option("--count")) {
        size_t value = 0;
        const char* end = given->data() + given->size();
        if (const auto [stop, error] = std::from_chars(given->data(), end, value);
            error != std::errc() || stop != end || value == 0)
            return printer.Fail(
                kUsageError, Format(Tr("--count takes a number of splicers above 0, not '%s'"), given->c_str()));
        count = value;
    }
    return Station({arguments.positional[0], modeOption, count, arguments.Option("--again").has_value()}, printer);
}
