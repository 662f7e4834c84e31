// SPDX-License-Identifier: Apache-2.0
#pragma once
// A history file's text as its jobs: one line each, as `history --json` prints them. A job's begun
// line gives way to its last line; one that never ended (no process holds it in a test) reads as
// interrupted, an update with the cause that its splicer holds an incomplete update. Written here again, plainly, so
// that the tests check the history's readers against it.

#include "formats/Json.h"

#include <map>
#include <string>
#include <vector>

inline std::vector<std::string> JobLines(const std::string& text)
{
    const std::string begun = R"("result": "begun")";
    std::vector<std::string> jobs;
    std::map<std::string, size_t> open;  // a job's id, and where its begun line stands in `jobs`
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::optional<JsonObject> fields = ParseFlatJsonObject(line);
        if (!fields)
            continue;
        const auto id = fields->find("id");
        if (id != fields->end()) {
            if (const auto started = open.find(id->second.text); started != open.end()) {
                jobs[started->second].clear();
                open.erase(started);
            } else if (line.find(begun) != std::string::npos) {
                open.emplace(id->second.text, jobs.size());
            }
        }
        jobs.push_back(line);
    }
    // An update that never ended says what its splicer holds.
    for (const auto& [id, at] : open) {
        std::string& job = jobs[at];
        job.replace(job.find(begun), begun.size(), R"("result": "interrupted")");
        if (job.find(R"("job": "update")") != std::string::npos)
            job.insert(job.rfind(R"(, "seconds": )"),
                R"(, "cause": "the splicer holds an incomplete update: update it again")");
    }
    std::erase(jobs, std::string());
    return jobs;
}
