// SPDX-License-Identifier: Apache-2.0
#include "cli/ChildReport.h"

#include "cli/InheritedFd.h"
#include "usb/StopSignals.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Carries a child's reports to its parent as text, a line each: a tag, a blank, then the text or
// the numbers. The child sends through ParentPipe, which also hands the stop signal code its lines
// ready made; the parent turns each line back with ParseChildReport. Both directions use this one
// table, so a tag written is a tag recognised.
constexpr std::array<std::pair<ChildReportKind, std::string_view>, 9> kTags = {{
    {ChildReportKind::Progress, "progress"},
    {ChildReportKind::Failed, "failed"},
    {ChildReportKind::Warning, "warning"},
    {ChildReportKind::NotInHistory, "not-in-history"},
    {ChildReportKind::Stopping, "stopping"},
    {ChildReportKind::Quit, "quit"},
    {ChildReportKind::UsbCall, "usb"},
    {ChildReportKind::Record, "record"},
    {ChildReportKind::Begun, "begun"},
}};

// The tag and its blank: what every line starts with.
std::string HeadOf(ChildReportKind kind)
{
    for (const auto& [known, tag] : kTags)
        if (known == kind)
            return std::string(tag) + " ";
    return {};
}

}  // namespace

ParentPipe::ParentPipe(const std::optional<std::string>& fd)
{
    const std::optional<int> inherited = fd ? InheritedFd(*fd) : std::nullopt;
    struct stat status { };
    // Without an argument, or with a descriptor that is not a pipe, no stop reports are set up and
    // the constructor takes no descriptor.
    if (!inherited || ::fstat(*inherited, &status) != 0 || !S_ISFIFO(status.st_mode))
        return;
    m_fd = *inherited;
    // Made here, for a handler that may only write them: the seconds follow the head.
    ReportStopsTo(m_fd,
        {HeadOf(ChildReportKind::Stopping), ReportLine(ChildReportKind::Quit, QuittingText(false)),
            ReportLine(ChildReportKind::Quit, QuittingText(true)), HeadOf(ChildReportKind::Quit)});
}

bool ParentPipe::Send(ChildReportKind kind, const std::string& text) const
{
    // The result tells whether there is a pipe to report on, not whether the write went through.
    if (m_fd < 0)
        return false;
    const std::string line = ReportLine(kind, text);
    // One write: the lines of the progress thread never cut into it (a pipe keeps short writes whole).
    [[maybe_unused]] const ssize_t written = ::write(m_fd, line.data(), line.size());
    return true;
}

std::string ReportLine(ChildReportKind kind, std::string_view text)
{
    std::string line = HeadOf(kind) + std::string(text);
    // The parent splits what it reads at line ends, so a text of two lines must become one: "a\nb"
    // goes out as "a: b".
    for (size_t end; (end = line.find('\n')) != std::string::npos;)
        line.replace(end, 1, ": ");
    return line + '\n';
}

std::string ProgressReport(const TransferSubject& subject, const TransferLook& look)
{
    // Seconds travel as whole milliseconds, 1.25 as 1250, so the line holds no decimal point;
    // ParseChildReport divides by 1000 again.
    const auto ms = [](double seconds) { return std::to_string(static_cast<long long>(seconds * 1000)); };
    // The order of the fields must match the sscanf format in ParseChildReport. The job comes last
    // because it may hold blanks itself.
    return ReportLine(ChildReportKind::Progress,
        std::to_string(look.completed) + " " + std::to_string(subject.blocks) + " " + std::to_string(look.attempt) + " "
            + std::to_string(look.failedAttempts) + " " + ms(look.waited) + " " + ms(look.paced) + " "
            + std::to_string(look.timeoutMs) + " " + (look.stopping ? "1 " : "0 ") + subject.job);
}

std::optional<ChildReport> ParseChildReport(std::string_view line)
{
    const size_t space = line.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const std::string_view tag = line.substr(0, space);
    const std::string rest(line.substr(space + 1));
    for (const auto& [kind, known] : kTags) {
        if (tag != known)
            continue;
        ChildReport report;
        report.kind = kind;
        if (kind == ChildReportKind::Progress) {
            unsigned long long completed = 0, total = 0, attempt = 0, failed = 0, waited = 0, paced = 0;
            int timeoutMs = 0, stopping = 0, job = 0;
            // %n stores where the job's text starts and does not count as a conversion, hence 8
            // for nine arguments. With fewer than 8 the line is refused whole, and job is not
            // used.
            if (std::sscanf(rest.c_str(), "%llu %llu %llu %llu %llu %llu %d %d %n", &completed, &total, &attempt,
                    &failed, &waited, &paced, &timeoutMs, &stopping, &job)
                != 8)
                return std::nullopt;
            report.look = {completed, attempt, failed, waited / 1000.0, paced / 1000.0, timeoutMs, stopping != 0};
            report.total = total;
            report.text = rest.substr(static_cast<size_t>(job));
        } else if (kind == ChildReportKind::Stopping) {
            report.seconds = std::strtol(rest.c_str(), nullptr, 10);
        } else {
            report.text = rest;
        }
        return report;
    }
    return std::nullopt;
}
