// SPDX-License-Identifier: Apache-2.0
// tarvel-cli: the dialog's tools for scripts and terminals, on the same core. This file is its
// dispatcher: the table of commands, their usage, and the printer each one is handed.
// Exit status: 0 done, 1 device or transfer failure or an output that could not be written, 2 usage
// or input error, 128 + the signal when SIGINT (130), SIGTERM (143) or SIGHUP (129) stopped it, 141
// when the reader of standard output went away.

#include "cli/Arguments.h"
#include "cli/ChosenSplicer.h"
#include "cli/FileTools.h"
#include "cli/HistoryCommand.h"
#include "cli/ListCommand.h"
#include "cli/Printer.h"
#include "cli/Report.h"
#include "cli/SplicerCommands.h"
#include "cli/StandardOutput.h"
#include "files/History.h"
#include "formats/Catalogue.h"
#include "usb/StopSignals.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// The flags that have a short form, kept under their long one.
const std::map<std::string, std::string> kShortFlags = {{"-q", "--quiet"}, {"-v", "--verbose"}, {"-l", "--long"}};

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

int HistorySubcommand(const Arguments& arguments, const Printer& printer)
{
    if (!arguments.positional.empty())
        return printer.Fail(kUsageError,
            Tr("history takes no argument but -l, --json or --export-journal, --utc, -n N and one of --device "
               "BUS:DEV, --serial TEXT and --port PATH"));
    const bool json = arguments.Option("--json").has_value();
    const bool journal = arguments.Option("--export-journal").has_value();
    if (json && journal)
        return printer.Fail(kUsageError, Tr("history takes --json or --export-journal, not both"));
    const bool whole = arguments.Option("--long").has_value();
    if (whole && (json || journal))
        return printer.Fail(kUsageError, Tr("history's -l shapes its table: not with --json or --export-journal"));
    std::optional<SplicerChoice> choice;
    if (const int read = ReadChoice(arguments, choice, printer); read != kDone)
        return read;
    const HistoryOutput output = json ? HistoryOutput::Json
        : journal                     ? HistoryOutput::JournalExport
        : whole                       ? HistoryOutput::WholeTable
                                      : HistoryOutput::Table;
    return HistoryCommand(output, arguments.Option("--utc").has_value(), arguments.Option("-n"), choice, printer);
}

int ListSubcommand(const Arguments& arguments, const Printer& printer)
{
    if (!arguments.positional.empty())
        return printer.Fail(kUsageError, Tr("list takes no argument but --json"));
    return ListCommand(arguments.Option("--json").has_value(), printer);
}

struct Subcommand {
    const char* name;
    const char* synopsis;  // the arguments after the name
    const char* summary;  // one line for the overview, marked with N_
    const char* help;  // what `COMMAND --help` adds under the synopsis, marked with N_
    std::vector<std::string> valued;
    std::vector<std::string> flags;
    int (*run)(const Arguments&, const Printer&);
};

const Subcommand kSubcommands[] = {
    {"update",
        "[--mode 0|1|2|3|program|firmware] [--device BUS:DEV | --serial TEXT | --port PATH | --all] [--wait SECONDS] "
        "[-q|--quiet] [-v|--verbose] [--json] FILE",
        N_("send FILE to the splicer (default mode 1, program)"),
        N_("Sends FILE as an update stream (default mode 1) to the first splicer; to the one at BUS:DEV, with the "
           "serial TEXT or at the USB port path PATH (each as list shows it); or with --all to every splicer at once. "
           "--wait gives the splicer that long to appear.\n"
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
        {"--mode", "--device", "--serial", "--port", "--wait", "--report-fd", "--input-fd", "--sha256"},
        {"--all", "--quiet", "--verbose", "--json"}, UpdateCommand},
    {"station", "[--mode 0|1|2|3|program|firmware] [--count N] [--again] [-q|--quiet] [-v|--verbose] [--json] FILE",
        N_("update every splicer plugged in, each once, until Ctrl-C"),
        N_("Reads FILE once, then sends it (default mode 1, program) to every splicer plugged in or plugged while it "
           "runs, several at once, each on a line of its own under a tally (done, failed, running). A splicer is "
           "updated once per plug; one known by its serial number is not updated again when it is plugged in again "
           "(--again updates it again); one without a serial number counts as a new splicer at each plug. One that "
           "cannot be used (no permission, busy) is tried again at its next plug, or when its program lets it go.\n"
           "  --count N ends after N splicers have finished; otherwise the station runs until Ctrl-C, SIGTERM or "
           "SIGHUP: the first takes no new splicer and waits for the running jobs, the second stops them before "
           "their next attempt, a third quits at once. At the end a summary goes to stderr; exit 0 when every "
           "splicer started ended done, 1 when one failed or could not be used, 128 + the signal when one was "
           "stopped midway.\n"
           "  -q prints only errors, warnings, the checksum line and the line per splicer; -v traces every call on "
           "the splicers; --json prints each job's record on stdout as it ends, the lines per splicer going to "
           "stderr."),
        {"--mode", "--count"}, {"--again", "--quiet", "--verbose", "--json"}, StationCommand},
    {"read-frame",
        "[--device BUS:DEV | --serial TEXT | --port PATH] [--wait SECONDS] [-q|--quiet] [-v|--verbose] [--json] "
        "OUT.bin",
        N_("read the splicer's 640x480 frame into OUT.bin"),
        N_("Reads the splicer's 640x480 frame (4800 blocks) into OUT.bin, from the first splicer or the one at "
           "BUS:DEV, with the serial TEXT or at the USB port path PATH (each as list shows it); "
           "--wait gives it that long to appear. The job goes into the history.\n"
           "  -q prints only errors, warnings and the saved line; -v traces every call on the splicer on stderr, a "
           "line each led by its BUS:DEV; --json prints the job's record on stdout as history --json does (not with "
           "OUT.bin -, which the frame takes)."),
        {"--device", "--serial", "--port", "--wait"}, {"--quiet", "--verbose", "--json"}, ReadFrameCommand},
    {"list", "[--json]", N_("every splicer: BUS:DEV, serial, port, and whether it can be used"),
        N_("Lists every splicer by bus and device number, a line each: BUS:DEV, its serial (- without one), its port, "
           "and ok, no permission, busy or cannot open; marks the one a plain update uses (default) and sends nothing "
           "to them. Exit 1 when none can be used."),
        {}, {"--json"}, ListSubcommand},
    {"history",
        "[-l|--long | --json | --export-journal] [--utc] [-n N] [--device BUS:DEV | --serial TEXT | --port PATH]",
        N_("the last jobs: what went to which splicer"),
        N_("Shows the last N jobs (default 20) of the history, oldest first, or only those with the splicer at "
           "BUS:DEV, with the serial TEXT or at the USB port path PATH (older records keep neither): time "
           "(local, with its offset from UTC; --utc for UTC), splicer (its serial first where it has one), job, file, "
           "the first 12 digits of its SHA-256, the result, the retries and the cause. On a terminal the columns fit "
           "its width: the file and the cause wrap in theirs, and a narrow one drops the columns least needed "
           "first (the SHA-256, the retries, the job, the splicer); piped, each job is one line, the cause cut to "
           "COLUMNS where it is set; -l (--long) prints whole lines. --json prints the records as they are kept, a "
           "JSON object per line; --export-journal prints every job "
           "(unless -n) in the systemd journal's export format, for systemd-journal-remote to import."),
        {"-n", "--device", "--serial", "--port"}, {"--long", "--json", "--export-journal", "--utc"}, HistorySubcommand},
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

// Runs a command with the printer its options make: the one printer it is handed.
int RunCommand(const Subcommand& subcommand, const Arguments& arguments)
{
    const Printer printer({arguments.Option("--quiet").has_value(), arguments.Option("--verbose").has_value(),
                              arguments.Option("--json").has_value()},
        arguments.Option("--report-fd"));
    // A job whose history another process keeps locked waits for it, and says why it waits.
    SetHistoryWaitNotice([&printer](const std::string& notice) { printer.Note(notice); });
    const int status = subcommand.run(arguments, printer);
    SetHistoryWaitNotice({});
    return FinishOut(status, printer);
}

// The status to end with, once everything is said.
int Run(const std::vector<std::string>& words)
{
    const Printer plain;
    if (words.empty()) {
        plain.Usage(UsageText());
        return FinishOut(kUsageError, plain);
    }
    if (words[0] == "--help" || words[0] == "-h") {
        plain.Out(UsageText());
        return FinishOut(kDone, plain);
    }
    if (AsksForVersion(words)) {
        plain.Out(std::string("tarvel-cli ") + TARVEL_VERSION + "\n");
        if (!AllOutWentOut())
            SpeakTheReadersLanguage();
        return FinishOut(kDone, plain);
    }
    for (const Subcommand& subcommand : kSubcommands) {
        if (words[0] != subcommand.name)
            continue;
        const std::vector<std::string> rest(words.begin() + 1, words.end());
        if (std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
            plain.Out(Format(
                Tr("Usage: tarvel-cli %s %s\n  %s\n"), subcommand.name, subcommand.synopsis, Tr(subcommand.help)));
            return FinishOut(kDone, plain);
        }
        std::string error;
        const std::optional<Arguments> arguments = Parse(rest, subcommand.valued, subcommand.flags, error);
        if (!arguments)
            return FinishOut(
                plain.Fail(kUsageError, Format(Tr("%s (see tarvel-cli %s --help)"), error.c_str(), subcommand.name)),
                plain);
        return RunCommand(subcommand, *arguments);
    }
    return FinishOut(
        plain.Fail(kUsageError, Format(Tr("unknown command '%s' (see tarvel-cli --help)"), words[0].c_str())), plain);
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::vector<std::string> words(argv + 1, argv + argc);
    // The version line reads the same in every language, so it goes out before the locale and the
    // catalogue are read, which took a fifth of its time; only a write error reads them, to be told
    // in the reader's language.
    if (!AsksForVersion(words))
        SpeakTheReadersLanguage();
    InstallStopSignals("tarvel-cli");
    // A reader that goes away, or a file size limit, is a write error like any other: the command
    // says so, cleans up and ends with its own status, and a transfer goes on without its progress.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return Run(words);
}
