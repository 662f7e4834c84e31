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

int g_parentFd = -1;

constexpr std::array<std::pair<ChildReportKind, std::string_view>, 8> kTags = {{
    {ChildReportKind::Progress, "progress"},
    {ChildReportKind::Failed, "failed"},
    {ChildReportKind::Warning, "warning"},
    {ChildReportKind::NotInHistory, "not-in-history"},
    {ChildReportKind::Stopping, "stopping"},
    {ChildReportKind::Quit, "quit"},
    {ChildReportKind::UsbCall, "usb"},
    {ChildReportKind::Record, "record"},
}};

std::string_view TagOf(ChildReportKind kind)
{
    for (const auto& [known, tag] : kTags)
        if (known == kind)
            return tag;
    return {};
}

}  // namespace

int ReportToParent(const std::optional<std::string>& fd)
{
    // Only a pipe is written to: a stray number must not send lines into a file or a terminal.
    const std::optional<int> inherited = fd ? InheritedFd(*fd) : std::nullopt;
    struct stat status { };
    if (!inherited || ::fstat(*inherited, &status) != 0 || !S_ISFIFO(status.st_mode))
        return -1;
    g_parentFd = *inherited;
    ReportStopsTo(g_parentFd);
    return g_parentFd;
}

bool ReportToParent(ChildReportKind kind, const std::string& text)
{
    if (g_parentFd < 0)
        return false;
    std::string line = std::string(TagOf(kind)) + " " + text;
    for (size_t end; (end = line.find('\n')) != std::string::npos;)
        line.replace(end, 1, ": ");
    line += '\n';
    // One write: the lines of the progress thread never cut into it (a pipe keeps short writes whole).
    [[maybe_unused]] const ssize_t written = ::write(g_parentFd, line.data(), line.size());
    return true;
}

std::string ProgressReport(uint64_t done, uint64_t total)
{
    char line[64];
    const int length = std::snprintf(line, sizeof line, "progress %llu %llu\n", static_cast<unsigned long long>(done),
        static_cast<unsigned long long>(total));
    return std::string(line, size_t(length));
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
            unsigned long long done = 0, total = 0;
            if (std::sscanf(rest.c_str(), "%llu %llu", &done, &total) != 2)
                return std::nullopt;
            report.done = done;
            report.total = total;
        } else if (kind == ChildReportKind::Stopping) {
            report.seconds = std::strtol(rest.c_str(), nullptr, 10);
        } else {
            report.text = rest;
        }
        return report;
    }
    return std::nullopt;
}
