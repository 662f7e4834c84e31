// SPDX-License-Identifier: Apache-2.0
// tarvel-cli: the dialog's tools for scripts and terminals, on the same core.
// Exit status: 0 done, 1 device or transfer failure or an output that could not be written, 2 usage
// or input error, 128 + the signal when SIGINT (130), SIGTERM (143) or SIGHUP (129) stopped it, 141
// when the reader of standard output went away.

#include "cli/ChosenSplicer.h"
#include "cli/HistoryCommand.h"
#include "cli/Inputs.h"
#include "cli/ListCommand.h"
#include "cli/ProgressLine.h"
#include "cli/Report.h"
#include "cli/SealedInput.h"
#include "cli/StandardOutput.h"
#include "cli/UpdateAll.h"
#include "files/FileName.h"
#include "files/FrameFile.h"
#include "files/History.h"
#include "files/InputFile.h"
#include "files/SafeSave.h"
#include "files/SameFile.h"
#include "files/Sha256.h"
#include "formats/BmpImage.h"
#include "formats/Catalogue.h"
#include "formats/CodePage936.h"
#include "formats/FirmwareImage.h"
#include "formats/FrameFormat.h"
#include "formats/PngImage.h"
#include "usb/FrameReadBack.h"
#include "usb/SplicerJob.h"
#include "usb/SplicerLine.h"
#include "usb/StopSignals.h"
#include "usb/UpdateStream.h"
#include "usb/UpdateTexts.h"
#include "usb/UsbFailure.h"
#include "usb/UsbLink.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A text on stderr as the dialog shows a status text: each "\r" a line break.
void Show(const std::string& text)
{
    std::string shown = text;
    std::replace(shown.begin(), shown.end(), '\r', '\n');
    std::fprintf(stderr, "%s\n", shown.c_str());
}

// The window's outcome line, after the texts: with the errors and the checksum line, what -q keeps.
// Returns `status` for the caller to end with.
int SayOutcome(int status, const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    return status;
}

// A status text, which -q leaves out.
void Say(const std::string& text)
{
    if (!g_voice.quiet)
        Show(text);
}

// The -v trace goes to stderr; an update --all child's goes to its parent, which shows it.
void TraceUsbCall(const std::string& line)
{
    if (!ReportToParent(ChildReportKind::UsbCall, line))
        std::fprintf(stderr, "%s\n", line.c_str());
}

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // "--mode" -> "1"; flags map to ""

    std::optional<std::string> Option(const std::string& name) const
    {
        const auto found = options.find(name);
        return found == options.end() ? std::nullopt : std::optional(found->second);
    }
};

// -q, -v and --json, for the job about to run.
void TakeVoice(const Arguments& arguments)
{
    g_voice = {arguments.Option("--quiet").has_value(), arguments.Option("--verbose").has_value(),
        arguments.Option("--json").has_value()};
    if (g_voice.trace)
        WatchUsbCalls(TraceUsbCall);
}

// The flags that have a short form, kept under their long one.
const std::map<std::string, std::string> kShortFlags = {{"-q", "--quiet"}, {"-v", "--verbose"}};

// Parses `--name value` options (those in `valued`), `--name` flags (those in `flags`, or their
// short forms) and positional arguments. Returns nullopt with a message for anything else.
std::optional<Arguments> Parse(const std::vector<std::string>& words, const std::vector<std::string>& valued,
    const std::vector<std::string>& flags, std::string& error)
{
    Arguments arguments;
    for (size_t i = 0; i < words.size(); ++i) {
        const auto shortFlag = kShortFlags.find(words[i]);
        const std::string& word = shortFlag == kShortFlags.end() ? words[i] : shortFlag->second;
        const bool isValued = std::find(valued.begin(), valued.end(), word) != valued.end();
        const bool isFlag = std::find(flags.begin(), flags.end(), word) != flags.end();
        if (isValued) {
            if (i + 1 >= words.size()) {
                error = Format(Tr("%s needs a value"), word.c_str());
                return std::nullopt;
            }
            arguments.options[word] = words[++i];
        } else if (isFlag) {
            arguments.options[word] = "";
        } else if (word.size() > 1 && word[0] == '-') {
            error = Format(Tr("unknown option %s"), word.c_str());
            return std::nullopt;
        } else {
            arguments.positional.push_back(word);
        }
    }
    return arguments;
}

// Refuses outputs that would destroy an input or each other, before anything is written.
bool OutputsUsable(std::initializer_list<std::filesystem::path> inputs,
    std::initializer_list<std::optional<std::string>> outputs, int& status)
{
    std::vector<std::filesystem::path> given;
    for (const std::optional<std::string>& output : outputs)
        if (output)
            given.emplace_back(*output);
    const std::string conflict = CheckOutputs(std::span(inputs.begin(), inputs.size()), given);
    if (!conflict.empty())
        status = Fail(kUsageError, conflict);
    return conflict.empty();
}

// How a command whose save failed ends. A missing right or a write that failed is a failure of
// the output (1); a name that cannot be an output is a usage error (2); standard output whose
// reader went away ends it quietly (141).
int SaveFailed(const SaveResult& saved)
{
    if (saved.stopped)
        return Stopped(Format(Tr("stopped by %s: %s"), SignalName(StopSignal()).c_str(), saved.error.c_str()));
    if (saved.descriptor == STDOUT_FILENO && saved.errorNumber == EPIPE)
        return kReaderGone;
    const bool noRight = saved.errorNumber == EACCES || saved.errorNumber == EPERM || saved.errorNumber == EROFS;
    return Fail(saved.notCreated && !noRight ? kUsageError : kDeviceFailure, saved.error);
}

// Any output SaveWholeFile takes: bytes or pieces from a producer.
template <typename Output> int Save(const std::string& path, const Output& output)
{
    const SaveResult saved = SaveWholeFile(path, output, StopRequested);
    return saved.ok() ? kDone : SaveFailed(saved);
}

// The device failure's message, with the cause on a line of its own when the user can fix it or
// the splicer moved too few bytes.
std::string DeviceFailureText(const std::string& message, const std::string& cause)
{
    return cause.empty() ? message : message + "\n" + cause;
}

SplicerJob BeginJob(const char* name, const std::string& path, std::optional<uint8_t> mode = {})
{
    return SplicerJob("tarvel-cli", TARVEL_VERSION, name, mode, path);
}

// Writes the job into the history; a history that cannot be written costs a warning, never the job.
// With --json the record goes to stdout as well.
void Keep(SplicerJob& job, const JobEnding& ending)
{
    if (const std::string warning = job.Keep(ending); !warning.empty()) {
        std::fprintf(stderr, "tarvel-cli: %s\n", warning.c_str());
        ReportToParent(ChildReportKind::NotInHistory, warning);
    }
    // A parent (update --all) takes every record: it says the retries from it, and prints it for --json.
    const std::string record = HistoryLine(job.Record());
    if (!ReportToParent(ChildReportKind::Record, record) && g_voice.json)
        PutOutRecord(record);
}

// The splicer for a job, held by it, or the job kept as failed or stopped when there is none;
// usage errors are not jobs.
int OpenForJob(const Arguments& arguments, SplicerJob& job)
{
    std::optional<DeviceSession> device;
    const int opened
        = OpenChosenSplicer(arguments.Option("--device"), arguments.Option("--wait"), StopRequested, device);
    if (opened == kDone)
        job.Hold(std::move(*device));
    else if (opened == kDeviceFailure)
        Keep(job, SplicerJob::OpeningFailed());
    else if (opened > 128)
        Keep(job, SplicerJob::StoppedWaiting(opened - 128));
    return opened;
}

// A job that needed retries says so in its last line, after the texts it ends with; returns `status`.
int SayRetries(const TransferOutcome& outcome, int status)
{
    if (outcome.retries)
        Say(RetriesText(outcome.retries));
    return status;
}

// A job that failed or was stopped before it was done: the splicer closed, the job kept, its
// message said and its outcome line last. `failedMessage` is the failure's message as said here.
int EndUndone(
    SplicerJob& job, const JobEnding& ending, const TransferOutcome& outcome, const std::string& failedMessage)
{
    if (job.Holds())
        job.Close();
    Keep(job, ending);
    const int status = ending.result == JobResult::Stopped
        ? Stopped(ending.stopText)
        : Fail(kDeviceFailure, DeviceFailureText(failedMessage, ending.why));
    return SayOutcome(SayRetries(outcome, status), ending.line);
}

int Update(const Arguments& arguments, uint8_t mode)
{
    const std::string& path = arguments.positional[0];
    // From here on a parent (update --all) hears of this update on its pipe.
    const int parentFd = ReportToParent(arguments.Option("--report-fd"));
    SplicerJob job = BeginJob(kUpdateJob, path, mode);
    // update --all hands each of its updates the checksum of what it read: a check of the bytes the
    // child is about to send, never what it records. The record and the checksum line carry the
    // hash of the bytes sent, whoever started the update.
    const std::optional<std::string> expected = arguments.Option("--sha256");
    if (expected && !IsSha256Hex(*expected))
        return Fail(kUsageError, Tr("--sha256 takes 64 lower-case hex digits"));
    Sha256 hash;
    const ReadPiece hashed = [&hash](std::span<const uint8_t> piece) { hash.Update(piece); };
    // A child of update --all takes the bytes its parent read and checked; FILE only names them.
    std::optional<std::vector<uint8_t>> read;
    std::optional<SealedView> sealed;
    std::span<const uint8_t> data;
    if (const std::optional<std::string> inputFd = arguments.Option("--input-fd")) {
        sealed.emplace(*inputFd);
        if (!sealed->Error().empty())
            return Fail(kUsageError, sealed->Error());
        data = sealed->Bytes();
        hash.Update(data);
    } else {
        int status = kDone;
        if (!(read = Input(path, ReadInputFile(path, kLargestInput, StopRequested, hashed), status)))
            return status;
        data = *read;
    }
    if (data.empty())
        return Fail(kUsageError, EmptyFileText(ShownName(path)));
    const std::string sha256 = hash.HexDigest();
    if (expected && *expected != sha256)
        return Fail(kUsageError,
            Format(Tr("the bytes to send have the checksum %s, not the %s that --sha256 gives: nothing was sent"),
                sha256.c_str(), expected->c_str()));
    const uint32_t length = static_cast<uint32_t>(data.size());
    job.Carry(data, sha256);
    const uint32_t count = job.Blocks();
    std::fputs(ChecksumLine(sha256, path).c_str(), stderr);

    if (const int opened = OpenForJob(arguments, job); opened != kDone)
        return opened;
    Say(Tr(kSuccessOpeningDevice));
    Say(ShownName(path));
    job.Configure();
    if (const int claimed = job.Claim(); ClaimRefused(claimed)) {
        const JobEnding refused = job.ClaimWasRefused(claimed);
        return EndUndone(job, refused, {}, Tr(refused.message));
    }
    Say(FileSizeText(length));
    Say(BlockCountText(count));

    ProgressLine progress(*job.Splicer(), count, kBlockSize, DrawsProgress(), parentFd);
    uint64_t events = 0;
    // Every event after the header carries a block, the final transfer the last one.
    const TransferOutcome outcome = job.Send(data,
        {[&] {
             if (events++ > 0)
                 progress.Advance();
         },
            StopRequested});
    progress.Finish();
    const JobEnding ending = job.TransferEnded(outcome);
    if (ending.result != JobResult::Done)
        return EndUndone(job, ending, outcome, Tr(ending.message ? ending.message : ""));
    const bool closed = job.Close() == 0;
    Keep(job, ending);
    Say(TotalText(length));
    Say(Tr(kTransmissionComplete));
    if (!closed) {
        // The splicer took the whole stream: the update is done, as its record says, and the close
        // that failed after it is worth a warning, not a failure.
        Say(Tr(kCloseDeviceFailed));
        Warn(Tr("the splicer took the whole update, but closing it failed"));
    } else {
        Say(Tr(kCloseDeviceSuccess));
    }
    // The retries are in the outcome line.
    return SayOutcome(kDone, ending.line);
}

int ReadFrameCommand(const Arguments& arguments)
{
    if (arguments.positional.size() != 1)
        return Fail(kUsageError, Tr("read-frame takes one OUT.bin"));
    const std::string& path = arguments.positional[0];
    if (arguments.Option("--json") && SaveDescriptor(path) == STDOUT_FILENO)
        return Fail(kUsageError,
            Tr("--json prints the job's record on standard output, where the frame would go: "
               "save the frame to a file"));
    TakeVoice(arguments);
    SplicerJob job = BeginJob(kReadFrameJob, path);
    if (const int opened = OpenForJob(arguments, job); opened != kDone)
        return opened;
    Say(Tr(kFrameDeviceOpened));
    if (const int configured = job.Configure(); configured < 0) {
        const JobEnding refused = job.ConfigurationRefused(configured);
        return EndUndone(job, refused, {}, Tr(refused.message));
    }
    if (const int claimed = job.Claim(); ClaimRefused(claimed)) {
        const JobEnding refused = job.ClaimWasRefused(claimed);
        return EndUndone(job, refused, {}, Tr(refused.message));
    }
    std::vector<uint8_t> frame(kFrameBytes);
    ProgressLine progress(*job.Splicer(), kFrameBlocks, kFrameBlockBytes, DrawsProgress());
    const TransferOutcome outcome
        = job.ReadBack(std::span<uint8_t, kFrameBytes>(frame), {[&] { progress.Advance(); }, StopRequested});
    progress.Finish();
    JobEnding ending = job.TransferEnded(outcome);
    // A script must not take a partly read frame for a picture: nothing is saved then.
    if (ending.result != JobResult::Done)
        return EndUndone(
            job, ending, outcome, ending.message ? Format(Tr("%s(nothing was saved)"), Tr(ending.message)) : "");
    // A failed close ends the command with 1: its text is then the error, which -q keeps.
    const bool closed = job.Close() == 0;
    if (closed)
        Say(Tr(kFrameCloseSuccess));
    else
        Show(Tr(kFrameCloseFailed));
    if (const SaveResult saved = SaveWholeFile(path, frame); !saved.ok()) {
        SplicerJob::NotSaved(ending, JobResult::Failed, saved.error);
        Keep(job, ending);
        return SayOutcome(SaveFailed(saved), ending.line);
    }
    job.Saved(path, frame, ending);
    Keep(job, ending);
    Say(std::string(Tr(kFrameDeviceOpened)) + "\r" + ShownName(path));
    Show(Format(Tr("saved %s (%zu bytes)"), ShownName(path).c_str(), frame.size()));
    // The retries are in the outcome line.
    return SayOutcome(closed ? kDone : kDeviceFailure, ending.line);
}

int UpdateCommand(const Arguments& arguments)
{
    static const std::map<std::string, uint8_t> modes
        = {{"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {"program", 1}, {"firmware", 2}};
    if (arguments.positional.size() != 1)
        return Fail(kUsageError, Tr("update takes one FILE"));
    uint8_t mode = 1;
    const std::optional<std::string> modeOption = arguments.Option("--mode");
    if (modeOption) {
        const auto known = modes.find(*modeOption);
        if (known == modes.end())
            return Fail(
                kUsageError, Format(Tr("unknown mode '%s': use 0, 1, 2, 3, program or firmware"), modeOption->c_str()));
        mode = known->second;
    }
    TakeVoice(arguments);
    if (!arguments.Option("--all"))
        return Update(arguments, mode);
    return UpdateAll({arguments.positional[0], modeOption, arguments.Option("--device"), arguments.Option("--wait")});
}

int HistorySubcommand(const Arguments& arguments)
{
    if (!arguments.positional.empty())
        return Fail(kUsageError, Tr("history takes no argument but --json, --utc, -n N and --device BUS:DEV"));
    return HistoryCommand(arguments.Option("--json").has_value(), arguments.Option("--utc").has_value(),
        arguments.Option("-n"), arguments.Option("--device"));
}

int ListSubcommand(const Arguments& arguments)
{
    if (!arguments.positional.empty())
        return Fail(kUsageError, Tr("list takes no argument but --json"));
    return ListCommand(arguments.Option("--json").has_value());
}

// The frame of a frame tool that takes IN.bin and one output, or nullopt with the status set.
std::optional<std::vector<uint8_t>> FrameAndOutput(const Arguments& arguments, const char* usage, int& status)
{
    if (arguments.positional.size() != 2) {
        status = Fail(kUsageError, usage);
        return std::nullopt;
    }
    if (!OutputsUsable({arguments.positional[0]}, {arguments.positional[1]}, status))
        return std::nullopt;
    return Input(arguments.positional[0], ReadFrameFile(arguments.positional[0], StopRequested), status);
}

int FrameToBmpCommand(const Arguments& arguments)
{
    int status = kDone;
    const std::optional<std::vector<uint8_t>> frame
        = FrameAndOutput(arguments, Tr("frame-to-bmp takes IN.bin and OUT.bmp"), status);
    if (!frame)
        return status;
    return Save(arguments.positional[1], FrameToBmp(*frame));
}

int ViewFrameCommand(const Arguments& arguments)
{
    int status = kDone;
    const std::optional<std::vector<uint8_t>> frame
        = FrameAndOutput(arguments, Tr("view-frame takes IN.bin and OUT.png"), status);
    if (!frame)
        return status;
    const Picture picture = arguments.Option("--packed") ? RenderPackedFrame(*frame) : RenderGrayFrame(*frame);
    // Encoded whole (under a megabyte) so that a failed encoding never reaches the file.
    std::vector<uint8_t> png;
    const auto append = [&png](std::span<const uint8_t> piece) { png.insert(png.end(), piece.begin(), piece.end()); };
    if (const std::string error = WritePng(picture, append); !error.empty())
        return Fail(kUsageError, FileMessage(N_("Cannot write"), arguments.positional[1], error));
    return Save(arguments.positional[1], png);
}

int ConvertBmpCommand(const Arguments& arguments)
{
    if (arguments.positional.size() != 1)
        return Fail(kUsageError, Tr("convert-bmp takes one IN.bmp"));
    const std::string& path = arguments.positional[0];
    int status = kDone;
    if (!OutputsUsable({path}, {arguments.Option("--raw"), arguments.Option("--text")}, status))
        return status;
    const std::optional<std::vector<uint8_t>> file
        = Input(path, ReadInputFile(path, kLargestInput, StopRequested), status);
    if (!file)
        return status;
    const BmpConversion conversion = ConvertBmp(*file, StopRequested);
    const std::string shown = "\"" + ShownName(path) + "\"";
    switch (conversion.parse.problem) {
    case BmpProblem::None:
        break;
    case BmpProblem::NotBmp:
        return Fail(kUsageError, shown + ": " + Tr(kNotBmpText));
    case BmpProblem::BitCountNot24:
        Say(BmpStatusLine(conversion.parse.header));
        return Fail(kUsageError, shown + ":" + Tr(kWrongFormatText));
    case BmpProblem::Stopped:
        return Stopped(StoppedWhile(N_("converting"), path));
    default:
        return Fail(
            kUsageError, Format(Tr("%s cannot be converted: %s"), shown.c_str(), conversion.parse.message.c_str()));
    }
    Say(BmpStatusLine(conversion.parse.header));
    const PackedImage& image = conversion.image;
    if (const std::optional<std::string> raw = arguments.Option("--raw"))
        if (const int saved = Save(*raw, image.pixels); saved != kDone)
            return saved;
    if (const std::optional<std::string> text = arguments.Option("--text"))
        return Save(*text, [&](const ByteSink& write) {
            WriteImageArrayText(image.width, image.height, image.pixels, write, StopRequested);
        });
    return kDone;
}

int PrepareFirmwareCommand(const Arguments& arguments)
{
    const std::optional<std::string> text = arguments.Option("--text");
    const std::optional<std::string> image = arguments.Option("--image");
    if (arguments.positional.size() != 1 || !text || !image)
        return Fail(kUsageError, Tr("prepare-firmware takes IN.rbf, --text OUT.txt and --image OUT.bin"));
    int status = kDone;
    if (!OutputsUsable({arguments.positional[0]}, {text, image}, status))
        return status;
    // The splicer shows its label in code page 936: a label with a character that the code page
    // lacks (or with bytes that are not UTF-8) would reach it as question marks.
    const std::string label = arguments.Option("--label").value_or("");
    bool complete = false;
    const std::string labelBytes = ToCodePage936(DecodeUtf8(label), &complete);
    if (!complete)
        return Fail(kUsageError,
            Format(Tr("--label \"%s\" cannot be written in code page 936, the splicer's: nothing was written"),
                ShownName(label).c_str()));
    const std::string& path = arguments.positional[0];
    std::optional<std::vector<uint8_t>> input = Input(path, ReadInputFile(path, kLargestInput, StopRequested), status);
    if (!input)
        return status;
    if (!ReverseBitsInPlace(*input, StopRequested))
        return Stopped(StoppedWhile(N_("converting"), path));
    if (const int saved = Save(*text,
            [&](const ByteSink& write) { WriteFirmwareText(input->size(), labelBytes, *input, write, StopRequested); });
        saved != kDone)
        return saved;
    SaveResult saved = SaveWholeFile(
        *image, [&](const ByteSink& write) { WriteFirmwareImage(*input, labelBytes, write); }, StopRequested);
    if (saved.ok())
        return kDone;
    // The image says what became of it; the text written before it is new already.
    saved.error = Format(Tr("%s; \"%s\" already holds its new text"), saved.error.c_str(), ShownName(*text).c_str());
    return SaveFailed(saved);
}

struct Subcommand {
    const char* name;
    const char* synopsis;  // the arguments after the name
    const char* summary;  // one line for the overview, marked with N_
    const char* help;  // what `COMMAND --help` adds under the synopsis, marked with N_
    std::vector<std::string> valued;
    std::vector<std::string> flags;
    int (*run)(const Arguments&);
};

const Subcommand kSubcommands[] = {
    {"update",
        "[--mode 0|1|2|3|program|firmware] [--device BUS:DEV | --all] [--wait SECONDS] [-q|--quiet] [-v|--verbose] "
        "[--json] FILE",
        N_("send FILE to the splicer (default mode 1, program)"),
        N_("Sends FILE as an update stream (default mode 1) to the first splicer, to the one at BUS:DEV (as list shows "
           "it), or with --all to every splicer at once; --wait gives the splicer that long to appear.\n"
           "  The mode is the header's fill byte, as the dialog's commands send it:\n"
           "    0           0x55, command 1002\n"
           "    1, program  0xAA, command 1006, Program Update\n"
           "    2, firmware 0x33, command 1010, Firmware Update\n"
           "    3           0x22, command 1004\n"
           "  Before sending, prints FILE's SHA-256 on stderr as sha256sum does; the job goes into the history.\n"
           "  -q prints only errors, warnings and the checksum line (with --all, the line per splicer too); -v traces "
           "every call on the splicer on stderr, a line each led by its BUS:DEV; --json prints the job's record on "
           "stdout as history --json does (with --all, a record per splicer updated, the lines per splicer going to "
           "stderr)."),
        // --report-fd, --input-fd and --sha256 are how update --all talks with its children: their
        // progress, the bytes it read and the checksum it took; they are not for users.
        {"--mode", "--device", "--wait", "--report-fd", "--input-fd", "--sha256"},
        {"--all", "--quiet", "--verbose", "--json"}, UpdateCommand},
    {"read-frame", "[--device BUS:DEV] [--wait SECONDS] [-q|--quiet] [-v|--verbose] [--json] OUT.bin",
        N_("read the splicer's 640x480 frame into OUT.bin"),
        N_("Reads the splicer's 640x480 frame (4800 blocks) into OUT.bin, from the first splicer or the one at "
           "BUS:DEV; "
           "--wait gives it that long to appear. The job goes into the history.\n"
           "  -q prints only errors, warnings and the saved line; -v traces every call on the splicer on stderr, a "
           "line each led by its BUS:DEV; --json prints the job's record on stdout as history --json does (not with "
           "OUT.bin -, which the frame takes)."),
        {"--device", "--wait"}, {"--quiet", "--verbose", "--json"}, ReadFrameCommand},
    {"list", "[--json]", N_("every splicer, BUS:DEV, and whether it can be used"),
        N_("Lists every splicer by bus and device number, as BUS:DEV with ok, no permission, busy or cannot open, and "
           "marks the one a plain update uses (default); sends nothing to them. Exit 1 when none can be used."),
        {}, {"--json"}, ListSubcommand},
    {"history", "[--json] [--utc] [-n N] [--device BUS:DEV]", N_("the last jobs: what went to which splicer"),
        N_("Shows the last N jobs (default 20) of the history, oldest first, or only those with the splicer at "
           "BUS:DEV: time (local, with its offset from UTC; --utc for UTC), splicer, job, file, the first 12 digits "
           "of its SHA-256, the result, the retries and the cause (cut to the terminal's width); --json prints the "
           "records as they are kept, a JSON object per line."),
        {"-n", "--device"}, {"--json", "--utc"}, HistorySubcommand},
    {"convert-bmp", "IN.bmp [--raw OUT.bin] [--text OUT.txt]", N_("24-bit BMP to packed 6-bit pixels"),
        N_("Converts a 24-bit BMP to packed 6-bit pixels, saved raw and/or as a C array text."), {"--raw", "--text"},
        {}, ConvertBmpCommand},
    {"frame-to-bmp", "IN.bin OUT.bmp", N_("frame file to a 24-bit grey BMP"),
        N_("Writes the frame as a 640x480 24-bit grey BMP."), {}, {}, FrameToBmpCommand},
    {"view-frame", "IN.bin OUT.png [--packed]", N_("the viewer's picture of a frame as a PNG"),
        N_("Writes the viewer's picture of the frame: grey levels, or packed pixels."), {}, {"--packed"},
        ViewFrameCommand},
    {"prepare-firmware", "IN.rbf [--label TEXT] --text OUT.txt --image OUT.bin",
        N_("FPGA .rbf to a bit-reversed firmware image"),
        N_("Bit-reverses an FPGA .rbf into a firmware image and its C array text; TEXT (UTF-8) is written in code "
           "page 936."),
        {"--label", "--text", "--image"}, {}, PrepareFirmwareCommand},
};

std::string UsageText()
{
    constexpr size_t kSummaryColumn = 53;
    std::string usage = std::string(Tr("Usage: tarvel-cli COMMAND [ARGUMENTS]")) + "\n\n";
    for (const Subcommand& subcommand : kSubcommands) {
        std::string line = std::string("  ") + subcommand.name + " " + subcommand.synopsis;
        line = line.size() + 1 < kSummaryColumn ? line + std::string(kSummaryColumn - line.size(), ' ')
                                                : line + "\n" + std::string(kSummaryColumn, ' ');
        usage += line + Tr(subcommand.summary) + "\n";
    }
    return usage + "\n  tarvel-cli --help | --version | -V;  tarvel-cli COMMAND --help\n"
        + Tr("Exit status: 0 done, 1 device or transfer failure or an output that cannot be written,\n"
             "  2 usage or input error, 141 the reader of standard output went away,\n"
             "  129, 130 or 143 (128 + the signal) stopped by SIGHUP, SIGINT (Ctrl-C) or SIGTERM.\n"
             "Where a command reads or writes a file, - is standard input or standard output.\n");
}

bool AsksForVersion(const std::vector<std::string>& words)
{
    return !words.empty() && (words[0] == "--version" || words[0] == "-V");
}

// The locale from the environment, the catalogue, and stderr in the locale's code set: what every
// translated text needs.
void SpeakTheReadersLanguage()
{
    OpenLocaleCatalogue();
    SpeakInLocaleCharset();
}

int Run(const std::vector<std::string>& words)
{
    if (words.empty()) {
        std::fputs(UsageText().c_str(), stderr);
        return kUsageError;
    }
    if (words[0] == "--help" || words[0] == "-h") {
        PutOut(UsageText());
        return kDone;
    }
    if (AsksForVersion(words)) {
        PutOut(std::string("tarvel-cli ") + TARVEL_VERSION + "\n");
        return kDone;
    }
    for (const Subcommand& subcommand : kSubcommands) {
        if (words[0] != subcommand.name)
            continue;
        const std::vector<std::string> rest(words.begin() + 1, words.end());
        if (std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
            PutOut(Format(
                Tr("Usage: tarvel-cli %s %s\n  %s\n"), subcommand.name, subcommand.synopsis, Tr(subcommand.help)));
            return kDone;
        }
        std::string error;
        const std::optional<Arguments> arguments = Parse(rest, subcommand.valued, subcommand.flags, error);
        if (!arguments)
            return Fail(kUsageError, Format(Tr("%s (see tarvel-cli %s --help)"), error.c_str(), subcommand.name));
        return subcommand.run(*arguments);
    }
    return Fail(kUsageError, Format(Tr("unknown command '%s' (see tarvel-cli --help)"), words[0].c_str()));
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::vector<std::string> words(argv + 1, argv + argc);
    // The version line reads the same in every language, so it goes out before the locale and the
    // catalogue are read, which took a fifth of its time; only a write error reads them, to be told
    // in the reader's language.
    const bool versionOnly = AsksForVersion(words);
    if (!versionOnly)
        SpeakTheReadersLanguage();
    InstallStopSignals("tarvel-cli");
    // A reader that goes away, or a file size limit, is a write error like any other: the command
    // says so, cleans up and ends with its own status, and a transfer goes on without its progress.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    const int status = Run(words);
    if (versionOnly && !AllOutWentOut())
        SpeakTheReadersLanguage();
    return FinishOut(status);
}
