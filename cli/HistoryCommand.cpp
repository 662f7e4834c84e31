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
#include "usb/JobCause.h"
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

enum Column { kTime, kSplicer, kJob, kFile, kSha256, kResult, kRetries, kCause };
// The columns a narrow terminal leaves out, least needed first; the result and the cause stay.
constexpr Column kLeastNeeded[] = {kSha256, kRetries, kJob, kSplicer, kFile, kTime};
// The file and the cause wrap in their columns over as many lines as they need; below these
// widths they would be broken too often to read. The columns before the time go rather than hold
// the cause under kReadableCause; the time goes only when the cause would not have its least.
constexpr size_t kLeastFile = 12;
constexpr size_t kLeastCause = 15;
constexpr size_t kReadableCause = 24;

using Row = std::vector<std::string>;

// The narrowest width that holds `text` in two lines broken at a blank.
size_t TwoLineColumns(const std::string& text)
{
    size_t least = TextColumns(text);
    for (size_t blank = text.find(' '); blank != std::string::npos; blank = text.find(' ', blank + 1))
        least = std::min(least, std::max(TextColumns(text.substr(0, blank)), TextColumns(text.substr(blank + 1))));
    return least;
}

// The rows as the terminal's `width` holds them: the columns a narrow terminal can spare left
// out, the others first as wide as they need, then the file and the cause sharing what is left; a
// cell wider than its column wraps in it over more lines.
void PrintFitted(const std::vector<Row>& rows, size_t width, const Printer& printer)
{
    const size_t count = rows.front().size();
    std::vector<size_t> natural(count, 0);
    std::vector<size_t> widths(count, 0);
    for (const Row& row : rows)
        for (size_t column = 0; column < count; ++column) {
            natural[column] = std::max(natural[column], TextColumns(row[column]));
            widths[column] = std::max(widths[column], TwoLineColumns(row[column]));
        }
    widths[kFile] = std::min(natural[kFile], kLeastFile);
    widths[kCause] = std::min(natural[kCause], kLeastCause);
    const size_t readableCause = std::min(natural[kCause], kReadableCause);
    std::vector<bool> kept(count, true);
    const auto needed = [&](size_t cause) {
        size_t total = cause;
        for (size_t column = 0; column < kCause; ++column)
            total += kept[column] ? widths[column] + 2 : 0;
        return total;
    };
    for (const Column spare : kLeastNeeded)
        if (spare != kTime && needed(readableCause) > width)
            kept[spare] = false;
    for (const Column spare : kLeastNeeded)
        if (needed(widths[kCause]) > width)
            kept[spare] = false;
    size_t left = width > needed(widths[kCause]) ? width - needed(widths[kCause]) : 0;
    const auto grow = [&](size_t column, size_t most) {
        const size_t more = std::min({left, most, natural[column] - std::min(natural[column], widths[column])});
        widths[column] += more;
        left -= more;
    };
    grow(kCause, readableCause - widths[kCause]);
    // A column wrapped in two lines is only worth more width when it then takes one.
    for (const Column column : {kSplicer, kTime, kJob, kResult, kRetries, kSha256})
        if (kept[column] && natural[column] - widths[column] <= left)
            grow(column, left);
    if (kept[kFile])
        grow(kFile, std::max(left / 2, left - std::min(left, natural[kCause] - widths[kCause])));
    grow(kCause, left);
    for (const Row& row : rows) {
        std::vector<std::vector<std::string>> cells(count);
        size_t lines = 1;
        for (size_t column = 0; column < count; ++column)
            if (kept[column]) {
                cells[column] = WrappedToColumns(row[column], widths[column]);
                lines = std::max(lines, cells[column].size());
            }
        for (size_t line = 0; line < lines; ++line) {
            std::string text;
            for (size_t column = 0; column < count; ++column) {
                if (!kept[column])
                    continue;
                const std::string cell = line < cells[column].size() ? cells[column][line] : std::string();
                text += cell + std::string(widths[column] - std::min(widths[column], TextColumns(cell)) + 2, ' ');
            }
            while (!text.empty() && text.back() == ' ')
                text.pop_back();
            printer.Out(text + "\n");
        }
    }
}

// The rows a line each, every column as wide as its widest cell; the cause comes last, cut to what
// `columns` leave it when given, the other columns staying whole.
void PrintLines(std::vector<Row>& rows, std::optional<size_t> columns, const Printer& printer)
{
    std::vector<size_t> widths(rows.front().size(), 0);
    for (const Row& row : rows)
        for (size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], TextColumns(row[column]));
    size_t before = 0;
    for (size_t column = 0; column + 1 < widths.size(); ++column)
        before += widths[column] + 2;
    constexpr size_t kLeastCutCause = 12;
    for (Row& row : rows) {
        std::string& cause = row.back();
        if (columns)
            cause = CutToColumns(cause, std::max(kLeastCutCause, *columns > before ? *columns - before : 0));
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

void PrintTable(const std::vector<HistoryJob>& jobs, bool utc, bool whole, const Printer& printer)
{
    // A terminal is fitted to its width; what a script reads from a pipe keeps the form it has
    // always had, the cause as kept and cut to COLUMNS where that is set.
    const bool terminal = !whole && ::isatty(STDOUT_FILENO);
    const std::optional<size_t> columns = TerminalColumns(STDOUT_FILENO);
    std::vector<Row> rows
        = {{Tr("time"), Tr("splicer"), Tr("job"), Tr("file"), "sha256", Tr("result"), Tr("retries"), Tr("cause")}};
    for (const HistoryJob& job : jobs) {
        const std::string digest = Field(job, "sha256");
        const std::string kept = Field(job, "cause");
        const std::string cause = kept == "-" ? "" : (terminal || whole) ? CauseText(kept) : kept;
        const std::optional<SplicerIdentity> splicer = KeptSplicer(job);
        rows.push_back(
            {ShownTime(Field(job, "time"), utc), splicer ? SplicerName(*splicer) : Escaped(Field(job, "splicer")),
                RecordJobTitle(job.fields), Escaped(Field(job, "file")), Escaped(digest.substr(0, kShortDigest)),
                Escaped(JobResultText(Field(job, "result"))), Escaped(Field(job, "retries")), Escaped(cause)});
    }
    if (terminal && columns) {
        PrintFitted(rows, *columns, printer);
        return;
    }
    PrintLines(rows, whole ? std::nullopt : columns, printer);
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
    case HistoryOutput::WholeTable:
        PrintTable(jobs, utc, output == HistoryOutput::WholeTable, printer);
        break;
    }
    return kDone;
}
