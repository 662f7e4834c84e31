// SPDX-License-Identifier: Apache-2.0
#pragma once
// A record of every job with a splicer, so that a technician can show later what went to which
// splicer: one JSON object per line in $XDG_STATE_HOME/tarvel/history.jsonl (by default
// ~/.local/state/tarvel/). Writing it never fails or holds up a job: a failure comes back as one
// warning sentence for the caller to show.

#include "files/Descriptor.h"
#include "formats/Catalogue.h"
#include "formats/Json.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kUpdateJob[] = "update";
inline constexpr char kReadFrameJob[] = "read-frame";

// Past this size the history is renamed to history.jsonl.1 (one old file is kept) and begins anew.
inline constexpr uint64_t kHistoryLimit = 10 * 1024 * 1024;

// How every warning about a history that could not be written begins.
inline constexpr char kNotInHistory[] = N_("this job is not in the history: ");

// Interrupted: the job's process ended (killed, a power cut, quit at once) between its begun line
// and its last; only a reader of the history says so, from a begun line that no job finished.
enum class JobResult { Done, Failed, Stopped, Interrupted };

struct HistoryRecord {
    std::chrono::system_clock::time_point time;  // when the job began
    std::string id;  // the job's own, shared by its begun line and its last; none in older records
    std::string program;  // "tarvel-cli" or "Tarvel"
    std::string version;
    std::optional<std::string> splicer;  // "BUS:DEV"; none when no splicer was opened
    std::optional<std::string> serial;  // the splicer's serial string's bytes, when it has one
    std::optional<std::string> port;  // its port path ("1-1.4"), when sysfs told it
    std::string job;  // kUpdateJob or kReadFrameJob
    std::optional<int> mode;  // an update's mode, 0 to 3
    std::filesystem::path file;  // the file sent or saved, written as messages show its name
    std::optional<uint64_t> bytes;  // its length; none for a read-back that saved nothing
    std::optional<std::string> sha256;  // lower-case hex, beside `bytes`
    JobResult result = JobResult::Done;
    uint64_t blocks = 0;  // data blocks the splicer acknowledged (an update) or delivered (a read-back)
    uint64_t of = 0;  // the data blocks of the file or the frame
    uint64_t retries = 0;  // failed attempts that a later attempt of the same transfer made good
    std::string cause;  // one line; empty when there is none
    double seconds = 0;  // how long the job took
};

// "done", "failed", "stopped", "interrupted": the record's words.
const char* JobResultWord(JobResult result);
// A record's result word in the reader's language; a word Tarvel does not know stays as it is.
std::string JobResultText(const std::string& word);
// How far a job came, from its record's fields: "14779 of 65536" data blocks where the record is
// a job's last line (done, failed or stopped) of a file or frame of blocks; empty where it holds no
// count (a job that never ended, whose begun line knows none).
std::string JobBlocksText(const JsonObject& fields);
// What a job was, as a person reads it, in the reader's language: "program update", "firmware
// update", "update 0x55", "update 0x22" (by the update's mode), "frame read-back".
std::string JobTitle(const std::string& job, std::optional<int> mode);
// The same for a record's fields as the history keeps them.
std::string RecordJobTitle(const JsonObject& fields);

// The record as one JSON object, without the line's end.
std::string HistoryLine(const HistoryRecord& record);

// $XDG_STATE_HOME/tarvel, or ~/.local/state/tarvel when that is unset, empty or not absolute;
// nullopt when there is no home folder either. Everything Tarvel keeps between runs lives there.
std::optional<std::filesystem::path> HistoryFolder();
// Why HistoryFolder() named none.
inline constexpr char kNoHistoryFolder[] = N_("neither XDG_STATE_HOME nor HOME names a folder");
// Makes each missing folder on the way to `folder`, readable by its owner alone as state folders
// are; false, with `error` saying why, when one cannot be made.
bool MakeStateFolders(const std::filesystem::path& folder, std::string& error);

// Appends the record to the history in HistoryFolder(); empty when it was written, otherwise the
// warning that says why not. Several processes may append at once: each line stays whole.
std::string AppendHistory(const HistoryRecord& record);

// A writer waits for the history's lock as long as the process that holds it runs (a stopped one
// excepted), so that no job goes unrecorded for a busy history; after a few seconds it says so
// through `notice`, once per append, on the thread that appends. None, as at the start: silent.
void SetHistoryWaitNotice(std::function<void(const std::string&)> notice);

// The same for one line (no line end) in `folder`, which is made when missing; `limit` is where
// the history is renamed to history.jsonl.1.
std::string AppendHistoryLine(
    const std::filesystem::path& folder, std::string_view line, uint64_t limit = kHistoryLimit);

// The result a begun line carries until its job's last line follows, with the same id.
inline constexpr char kBegunWord[] = "begun";
// A begun line whose job still runs in another process reads back as this.
inline constexpr char kRunningWord[] = "running";
// The cause an interrupted update reads back with, in the C locale's words as every cause is kept.
inline constexpr char kIncompleteUpdate[] = N_("the splicer holds an incomplete update: update it again");

// A job while it runs: the record it will leave, and the clock of how long it takes.
// Where a job's time is read: the steady clock, unless a test steers it (a job of minutes that took
// a moment); null gives the steady clock back.
using JobClock = std::chrono::steady_clock::time_point (*)();
void SteerJobClock(JobClock clock);

class JobRecorder {
public:
    // Begins now, for `program` at `version`: `name` is kUpdateJob or kReadFrameJob.
    JobRecorder(std::string program, std::string version, const char* name, std::filesystem::path file);
    JobRecorder(JobRecorder&& other) noexcept = default;
    JobRecorder& operator=(JobRecorder&&) = delete;
    ~JobRecorder();

    HistoryRecord record;

    // Writes what is known of the job before anything goes to the splicer, so that a job that
    // never ends (killed, a power cut) still reads back, as interrupted, never as nothing. The job
    // holds a lock of its own meanwhile, which tells a reader that it still runs. A second call
    // does nothing; a warning comes back as from Keep.
    std::string Begin();
    // The begun line as Begin kept it; empty before.
    const std::string& BegunLine() const { return m_begunLine; }

    // The job's time stands still from here on: what follows (a chooser for the save) is the user's.
    void StopClock();
    // The job's time starts again: what came before (a chooser for its file) was the user's.
    void RestartClock();
    // The job's time so far, or until the clock stopped.
    double Seconds() const;

    // Ends the job with its result and cause (its lines joined into one) and appends it to the
    // history; empty when it was written, otherwise the warning to show.
    std::string Keep(JobResult result, const std::string& cause = {});

private:
    std::chrono::steady_clock::time_point m_started;
    std::optional<std::chrono::steady_clock::time_point> m_stopped;
    // The job's own lock, held from Begin until its last line is written.
    void LetGoOfRunLock();
    Descriptor m_runLock;
    std::filesystem::path m_runLockPath;
    bool m_begun = false;
    std::string m_begunLine;
};

// A job as the history holds it: its last line, or its begun line with "interrupted" (its
// process is gone) or "running" (its process still holds the job's lock) in place of "begun".
struct HistoryJob {
    std::string line;
    JsonObject fields;
};

// The last `wanted` jobs that `keep` keeps, oldest first, one record each, read from the end of
// the history so that a long history costs no more than its last jobs and the lines between
// them. A job stands where it ended, one that did not where it began. A line that is not a flat
// JSON object (cut short by a power loss, damaged) is left out and named in `skipped`; `error`
// says why a file could not be read. No folder or no file is no history yet, without an error.
struct LastJobs {
    std::filesystem::path path;  // history.jsonl, for messages; empty without a home folder
    std::vector<HistoryJob> jobs;
    std::vector<std::string> skipped;  // "history.jsonl:412", oldest first
    std::string error;
};
LastJobs LastJobsOfHistory(size_t wanted, const std::function<bool(const JsonObject& job)>& keep);
// The warning for the lines left out, in the reader's language: "lines of the history that are
// not records were left out: history.jsonl.1:6, history.jsonl:2".
std::string SkippedLinesText(const std::vector<std::string>& places);

// The last line of a job that only its begun line tells of (its process was killed): the begun
// line with `result` and `cause` in place; nullopt for a line that is no begun line of Tarvel's.
std::optional<std::string> EndedLine(std::string_view begunLine, JobResult result, std::string_view cause);
