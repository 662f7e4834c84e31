// SPDX-License-Identifier: Apache-2.0
#pragma once
// A history file's text as its jobs: one line each, as `history --json` prints them (a job's begun
// line gives way to its last; one that never ended reads as interrupted).

#include "files/History.h"

#include <string>
#include <vector>

inline std::vector<std::string> JobLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> jobs;
    for (const HistoryJob& job : JobsOfHistory(lines, {}).jobs)
        jobs.push_back(job.line);
    return jobs;
}
