// SPDX-License-Identifier: Apache-2.0
#include "cli/HistoryCommand.h"

#include "cli/StandardOutput.h"

#include "cli/Report.h"
#include "files/FileName.h"
#include "files/History.h"
#include "files/Journal.h"
#include "formats/Catalogue.h"
#include "formats/Json.h"
#include "formats/Utf8.h"
#include "usb/SplicerIdentity.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kDefaultCount = 20;
constexpr size_t kShortDigest = 12;

std::string Field(const HistoryJob& job, const char* name)
{
    const auto found = job.fields.find(name);
    return found == job.fields.end() || found->second.kind == JsonValue::Kind::Null ? "-" : found->second.text;
}

// A string field's text; nullopt where the record has none.
std::optional<std::string> Text(const HistoryJob& job, const char* name)
{
    const auto found = job.fields.find(name);
    if (found == job.fields.end() || found->second.kind != JsonValue::Kind::String)
        return std::nullopt;
    return found->second.text;
}

// The job's splicer as its record keeps it: its address, and its serial and port where the record
// has them (older records have neither). nullopt when no splicer was opened.
std::optional<SplicerIdentity> KeptSplicer(const HistoryJob& job)
{
    const std::optional<DeviceAddress> address = ParseDeviceAddress(Text(job, "splicer").value_or(""));
    if (!address)
        return std::nullopt;
    return SplicerIdentity{*address, Text(job, "port").value_or(""), Text(job, "serial")};
}

// A field as ls shows a name on a terminal: a control character as its escape (\n, \t, \r, \x1B),
// so that a file's name can neither break the table's lines nor move the terminal's cursor.
std::string Escaped(const std::string& text)
{
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            shown += "\\n";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\r')
            shown += "\\r";
        else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        } else
            shown += c;
    }
    return shown;
}

// A record's time ("2026-12-17T15:50:06Z", as the file keeps it) as a person reads it: local time
// with its offset from UTC, or UTC itself. A time that is not of that form is shown as it is.
std::string ShownTime(const std::string& kept, bool utc)
{
    std::tm parts{};
    char zone = 0;
    if (std::sscanf(kept.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
            &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone)
            != 7
        || zone != 'Z')
        return kept;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const std::time_t when = ::timegm(&parts);
    std::tm shown{};
    if (utc ? !::gmtime_r(&when, &shown) : !::localtime_r(&when, &shown))
        return kept;
    char text[40];
    std::strftime(text, sizeof text, utc ? "%Y-%m-%d %H:%M:%S UTC" : "%Y-%m-%d %H:%M:%S %z", &shown);
    return text;
}

void PrintTable(const std::vector<HistoryJob>& jobs, bool utc, const Printer& printer)
{
    std::vector<std::vector<std::string>> rows
        = {{Tr("time"), Tr("splicer"), Tr("job"), Tr("file"), "sha256", Tr("result"), Tr("retries"), Tr("cause")}};
    for (const HistoryJob& job : jobs) {
        const std::string digest = Field(job, "sha256");
        const std::string mode = Field(job, "mode");
        const std::optional<int> updateMode = mode == "-" ? std::nullopt : std::optional<int>(std::atoi(mode.c_str()));
        const std::string cause = Field(job, "cause");
        const std::optional<SplicerIdentity> splicer = KeptSplicer(job);
        rows.push_back(
            {ShownTime(Field(job, "time"), utc), splicer ? SplicerName(*splicer) : Escaped(Field(job, "splicer")),
                JobTitle(Field(job, "job"), updateMode), Escaped(Field(job, "file")),
                Escaped(digest.substr(0, kShortDigest)), Escaped(JobResultText(Field(job, "result"))),
                Escaped(Field(job, "retries")), Escaped(cause == "-" ? "" : cause)});
    }
    std::vector<size_t> widths(rows.front().size(), 0);
    for (const std::vector<std::string>& row : rows)
        for (size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], TextColumns(row[column]));
    // The cause comes last, cut to what the terminal has left; the other columns stay whole.
    size_t before = 0;
    for (size_t column = 0; column + 1 < widths.size(); ++column)
        before += widths[column] + 2;
    const std::optional<size_t> columns = TerminalColumns(STDOUT_FILENO);
    constexpr size_t kLeastCause = 12;
    const std::optional<size_t> causeRoom
        = columns ? std::optional(std::max(kLeastCause, *columns > before ? *columns - before : 0)) : std::nullopt;
    for (std::vector<std::string>& row : rows) {
        std::string& cause = row.back();
        if (causeRoom)
            cause = CutToColumns(cause, *causeRoom);
        std::string text;
        for (size_t column = 0; column + 1 < row.size(); ++column)
            text += row[column] + std::string(widths[column] - TextColumns(row[column]) + 2, ' ');
        // No blanks at the end of a line whose cause is empty.
        text += cause;
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        printer.Out(text + "\n");
    }
}

}  // namespace

int HistoryCommand(HistoryOutput output, bool utc, const std::optional<std::string>& count,
    const std::optional<SplicerChoice>& choice, const Printer& printer)
{
    // An export is for moving the whole history: only a given -n shortens it.
    uint64_t wanted = output == HistoryOutput::JournalExport ? UINT64_MAX : kDefaultCount;
    if (count) {
        const char* end = count->data() + count->size();
        const auto [stop, error] = std::from_chars(count->data(), end, wanted);
        if (count->empty() || error != std::errc() || stop != end || wanted == 0)
            return printer.Fail(
                kUsageError, Format(Tr("-n takes a number of jobs from 1 up, e.g. 20, not '%s'"), count->c_str()));
    }

    const LastJobs last = LastJobsOfHistory(wanted, [&](const JsonObject& fields) {
        if (!choice)
            return true;
        const std::optional<SplicerIdentity> splicer = KeptSplicer(HistoryJob{{}, fields});
        return splicer && Chooses(*choice, *splicer);
    });
    if (!last.error.empty())
        return printer.Fail(kUsageError, last.error);
    if (!last.skipped.empty())
        printer.Note(SkippedLinesText(last.skipped));
    const std::vector<HistoryJob>& jobs = last.jobs;
    if (jobs.empty()) {
        const std::string shown = ShownName(last.path);
        const std::string none = choice
            ? Format(Tr("no job with %s in the history \"%s\""), ChoiceName(*choice).c_str(), shown.c_str())
            : Format(Tr("no job in the history \"%s\""), shown.c_str());
        printer.Note(none);
        return kDone;
    }
    switch (output) {
    case HistoryOutput::Json:
        for (const HistoryJob& job : jobs)
            printer.Record(job.line);
        break;
    case HistoryOutput::JournalExport:
        // A record without a time the journal can take is no entry; none of Tarvel's lacks one.
        for (const HistoryJob& job : jobs)
            printer.OutJson(ExportEntry(job.fields));
        break;
    case HistoryOutput::Table:
        PrintTable(jobs, utc, printer);
        break;
    }
    return kDone;
}
