// SPDX-License-Identifier: Apache-2.0
#include "cli/HistoryCommand.h"

#include "cli/StandardOutput.h"

#include "cli/ChosenSplicer.h"
#include "cli/Report.h"
#include "files/FileName.h"
#include "files/History.h"
#include "formats/Json.h"
#include "usb/DeviceAddress.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

namespace {

constexpr uint64_t kDefaultCount = 20;
constexpr size_t kShortDigest = 12;

struct KeptJob {  // a job as the history holds it
    std::string line;
    JsonObject fields;
};

std::string Field(const KeptJob& job, const char* name)
{
    const auto found = job.fields.find(name);
    return found == job.fields.end() || found->second.kind == JsonValue::Kind::Null ? "-" : found->second.text;
}

// Characters, not bytes: names are UTF-8.
size_t Width(const std::string& text)
{
    return size_t(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void PrintTable(const std::vector<KeptJob>& jobs)
{
    std::vector<std::vector<std::string>> rows = {{"time", "splicer", "job", "file", "sha256", "result"}};
    for (const KeptJob& job : jobs) {
        const std::string digest = Field(job, "sha256");
        rows.push_back({Field(job, "time"), Field(job, "splicer"), Field(job, "job"), Field(job, "file"),
            digest.substr(0, kShortDigest), Field(job, "result")});
    }
    std::vector<size_t> widths(rows.front().size(), 0);
    for (const std::vector<std::string>& row : rows)
        for (size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], Width(row[column]));
    for (const std::vector<std::string>& row : rows) {
        std::string text;
        for (size_t column = 0; column + 1 < row.size(); ++column)
            text += row[column] + std::string(widths[column] - Width(row[column]) + 2, ' ');
        PutOut(text + row.back() + "\n");
    }
}

}  // namespace

int HistoryCommand(bool json, const std::optional<std::string>& count, const std::optional<std::string>& device)
{
    uint64_t wanted = kDefaultCount;
    if (count) {
        const char* end = count->data() + count->size();
        const auto [stop, error] = std::from_chars(count->data(), end, wanted);
        if (count->empty() || error != std::errc() || stop != end || wanted == 0)
            return Fail(kUsageError, "-n takes a number of jobs from 1 up, e.g. 20, not '" + *count + "'");
    }
    std::optional<DeviceAddress> splicer;
    if (device && !(splicer = ParseDeviceAddress(*device)))
        return BadDevice(*device);

    const HistoryLines history = ReadHistory();
    if (!history.error.empty())
        return Fail(kUsageError, history.error);
    std::vector<KeptJob> jobs;
    size_t unreadable = 0;
    for (const std::string& line : history.lines) {
        std::optional<JsonObject> fields = ParseFlatJsonObject(line);
        if (!fields) {
            ++unreadable;
            continue;
        }
        KeptJob job{line, std::move(*fields)};
        if (splicer && ParseDeviceAddress(Field(job, "splicer")) != splicer)
            continue;
        jobs.push_back(std::move(job));
    }
    if (unreadable)
        std::fprintf(stderr, "tarvel-cli: %zu %s of the history %s not records and %s left out\n", unreadable,
            unreadable == 1 ? "line" : "lines", unreadable == 1 ? "is" : "are", unreadable == 1 ? "was" : "were");
    if (jobs.size() > wanted)
        jobs.erase(jobs.begin(), jobs.end() - static_cast<std::ptrdiff_t>(wanted));
    if (jobs.empty()) {
        const std::string which = splicer ? "no job with " + AddressText(*splicer) : std::string("no job");
        std::fprintf(stderr, "tarvel-cli: %s in the history \"%s\"\n", which.c_str(), ShownName(history.path).c_str());
        return kDone;
    }
    if (json) {
        for (const KeptJob& job : jobs)
            PutOut(job.line + "\n");
    } else {
        PrintTable(jobs);
    }
    return kDone;
}
