// SPDX-License-Identifier: Apache-2.0
#include "files/History.h"

#include "formats/Catalogue.h"

#include "files/Descriptor.h"
#include "files/FileName.h"
#include "files/Journal.h"
#include "formats/Json.h"
#include "formats/Utf8.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <pwd.h>
#include <set>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr char kHistoryName[] = "history.jsonl";
constexpr char kNotARegularFile[] = N_("it is not a regular file");
constexpr char kOldHistoryName[] = "history.jsonl.1";
// A running job's own lock: jobs/ID.lock in the history's folder.
constexpr char kJobsFolder[] = "jobs";
// The history is renamed while it is written to: the lock lives in a file of its own.
constexpr char kLockName[] = "history.lock";
// A reader holds the lock while it reads, a writer for an append: a reader does not wait longer
// than this for a writer, and reads without the lock after it.
constexpr auto kLockPatience = std::chrono::seconds(1);
// A writer waits for as long as the holder runs (a job's record is never given up for a busy
// history), and says so after this long.
constexpr auto kWaitSaidAfter = std::chrono::seconds(3);
constexpr auto kLockPoll = std::chrono::milliseconds(2);
constexpr auto kLongLockPoll = std::chrono::milliseconds(50);

std::function<void(const std::string&)>& WaitNotice()
{
    static std::function<void(const std::string&)> notice;
    return notice;
}

std::string NotKept(const std::string& reason) { return Tr(kNotInHistory) + reason; }

std::string TimeText(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Three decimals, with a point whatever the locale (the window's is the user's).
std::string SecondsText(double seconds)
{
    char text[48];
    const auto [end, error]
        = std::to_chars(text, text + sizeof text, seconds < 0 ? 0.0 : seconds, std::chars_format::fixed, 3);
    return error == std::errc() ? std::string(text, end) : std::string("0");
}

template <typename Number> std::string OrNull(const std::optional<Number>& value)
{
    if (!value)
        return "null";
    if constexpr (std::is_same_v<Number, std::string>)
        return JsonString(*value);
    else
        return std::to_string(*value);
}

// flock that gives up after kLockPatience.
bool Lock(int fd, int operation)
{
    const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kLockPoll);
    }
}

// The processes that hold a lock on the file of `info`, as /proc/locks names them.
std::vector<pid_t> LockHolders(const struct stat& info)
{
    std::vector<pid_t> holders;
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks)
        return holders;
    char line[256];
    while (std::fgets(line, sizeof line, locks)) {
        long pid = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long inode = 0;
        // "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF"; a waiter's line has "->" after the number.
        if (std::sscanf(line, "%*d: %*s %*s %*s %ld %x:%x:%lu", &pid, &major, &minor, &inode) == 4
            && inode == info.st_ino && ::makedev(major, minor) == info.st_dev)
            holders.push_back(pid_t(pid));
    }
    std::fclose(locks);
    return holders;
}

// A holder that is stopped (Ctrl-Z, a debugger) keeps the lock for as long as someone leaves it so:
// the job does not wait for that.
bool Stopped(pid_t pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* stat = std::fopen(path, "re");
    if (!stat)
        return false;
    char text[512] = {};
    const size_t got = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    // "PID (NAME) STATE ...": the name may hold blanks and parentheses, the state follows the last ')'.
    const char* close = std::strrchr(text, ')');
    return got > 0 && close && close[1] == ' ' && (close[2] == 'T' || close[2] == 't');
}

// flock for a writer: waits for as long as the process that holds the lock is running, saying so
// once after kWaitSaidAfter; false when the lock cannot be taken, or its holder is stopped.
bool LockToWrite(int fd, const fs::path& lockPath, std::string& stoppedHolder)
{
    const auto started = std::chrono::steady_clock::now();
    bool said = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        const auto waited = std::chrono::steady_clock::now() - started;
        if (waited < kLockPatience) {
            std::this_thread::sleep_for(kLockPoll);
            continue;
        }
        struct stat info { };
        std::vector<pid_t> holders;
        if (::fstat(fd, &info) == 0)
            holders = LockHolders(info);
        for (const pid_t holder : holders)
            if (holder != ::getpid() && Stopped(holder)) {
                stoppedHolder = std::to_string(holder);
                return false;
            }
        if (!said && waited >= kWaitSaidAfter && WaitNotice()) {
            said = true;
            const std::string lock = QuotedName(lockPath);
            WaitNotice()(holders.empty()
                    ? Format(Tr("waiting for the history's lock %s, which another process holds"), lock.c_str())
                    : Format(Tr("waiting for the history's lock %s, which process %d holds"), lock.c_str(),
                        int(holders.front())));
        }
        std::this_thread::sleep_for(kLongLockPoll);
    }
}

// The history's folder, opened without following a link. It must be this user's own and writable
// by no one else: in a folder that others may write, another user could plant the history's
// files as links to this user's files, or as FIFOs that hold the job up. Empty on failure, with
// `error` set to the message, or left empty when there is no such folder.
Descriptor OpenHistoryFolder(const fs::path& folder, std::string& error)
{
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info { };
    if (!dir.valid() || ::fstat(dir.get(), &info) != 0) {
        const int openError = errno;
        if (openError == ENOENT)
            return Descriptor();
        // O_NOFOLLOW says ENOTDIR of a link, which would send the reader looking for a file.
        const bool link = ::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
        error = link ? FileMessage(N_("Cannot use"), folder, Tr("it is a link"))
                     : FileMessage(N_("Cannot open"), folder, ErrorText(openError));
        return Descriptor();
    }
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = FileMessage(N_("Cannot use"), folder, Tr("another user owns it or may write to it"));
        return Descriptor();
    }
    return dir;
}

// A file of the history in `dir`, never through a link and never anything but a regular file,
// opened without waiting for a FIFO's other end; `info` is its state then. Empty on failure, with
// `error` set to the message, or left empty when there is no such file to read.
Descriptor OpenHistoryFile(
    int dir, const fs::path& folder, const char* name, int flags, struct stat& info, std::string& error)
{
    Descriptor file(::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (file.valid() && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode))
        return file;
    if (!file.valid() && errno == ENOENT && (flags & O_CREAT) == 0)
        return Descriptor();
    // O_NOFOLLOW says ELOOP for a link, and a FIFO without a reader says ENXIO; both are files
    // that are not the history's.
    const bool planted = file.valid() || errno == ELOOP || errno == ENXIO;
    error = FileMessage(N_("Cannot open"), folder / name, planted ? Tr(kNotARegularFile) : ErrorText(errno));
    return Descriptor();
}

}  // namespace

const char* JobResultWord(JobResult result)
{
    switch (result) {
    case JobResult::Done:
        return N_("done");
    case JobResult::Failed:
        return N_("failed");
    case JobResult::Stopped:
        return N_("stopped");
    case JobResult::Interrupted:
        break;
    }
    return N_("interrupted");
}

std::string JobResultText(const std::string& word)
{
    for (const JobResult result : {JobResult::Done, JobResult::Failed, JobResult::Stopped, JobResult::Interrupted})
        if (word == JobResultWord(result))
            return Tr(JobResultWord(result));
    if (word == kRunningWord)
        return Tr(N_("running"));
    return word;
}

namespace {

std::string Field(const JsonObject& object, std::string_view key)
{
    const auto found = object.find(key);
    return found == object.end() ? std::string() : found->second.text;
}

// A whole number the record keeps as `key`; false where it keeps none or something else.
template <typename Number> bool NumberField(const JsonObject& object, std::string_view key, Number& value)
{
    const std::string kept = Field(object, key);
    const auto [end, error] = std::from_chars(kept.data(), kept.data() + kept.size(), value);
    return !kept.empty() && error == std::errc() && end == kept.data() + kept.size();
}

}  // namespace

std::string RecordJobTitle(const JsonObject& fields)
{
    // A mode a newer or damaged record writes otherwise names the job by its word alone.
    int mode = -1;
    return JobTitle(Field(fields, "job"), NumberField(fields, "mode", mode) ? std::optional(mode) : std::nullopt);
}

std::string JobBlocksText(const JsonObject& fields)
{
    const std::string result = Field(fields, "result");
    const bool ended = result == JobResultWord(JobResult::Done) || result == JobResultWord(JobResult::Failed)
        || result == JobResultWord(JobResult::Stopped);
    unsigned long long blocks = 0;
    unsigned long long of = 0;
    if (!ended || !NumberField(fields, "blocks", blocks) || !NumberField(fields, "of", of) || of == 0)
        return {};
    // TRANSLATORS: the data blocks a job carried of all its file's or frame's, in the history.
    return Format(Tr("%llu of %llu"), blocks, of);
}

namespace {

std::string RecordLine(const HistoryRecord& record, const char* result)
{
    std::string line = "{\"time\": " + JsonString(TimeText(record.time))
        + ", \"program\": " + JsonString(record.program) + ", \"version\": " + JsonString(record.version);
    if (!record.id.empty())
        line += ", \"id\": " + JsonString(record.id);
    line += ", \"splicer\": " + OrNull(record.splicer);
    // Kept as a file's name is: a byte that is not UTF-8 as \xFF, a control character by JSON's escape.
    if (record.serial)
        line += ", \"serial\": " + JsonString(ShownBytes(*record.serial));
    if (record.port)
        line += ", \"port\": " + JsonString(ShownBytes(*record.port));
    line += ", \"job\": " + JsonString(record.job);
    if (record.mode)
        line += ", \"mode\": " + std::to_string(*record.mode);
    line += ", \"file\": " + JsonString(ShownName(record.file)) + ", \"bytes\": " + OrNull(record.bytes)
        + ", \"sha256\": " + OrNull(record.sha256) + ", \"result\": " + JsonString(result)
        + ", \"blocks\": " + std::to_string(record.blocks) + ", \"of\": " + std::to_string(record.of)
        + ", \"retries\": " + std::to_string(record.retries);
    if (!record.cause.empty())
        line += ", \"cause\": " + JsonString(record.cause);
    return line + ", \"seconds\": " + SecondsText(record.seconds) + "}";
}

}  // namespace

std::string HistoryLine(const HistoryRecord& record) { return RecordLine(record, JobResultWord(record.result)); }

bool MakeStateFolders(const fs::path& folder, std::string& error)
{
    fs::path made;
    for (const fs::path& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            error = FileMessage(N_("Cannot create"), made, ErrorText(errno));
            return false;
        }
    }
    return true;
}

std::optional<fs::path> HistoryFolder()
{
    // A relative path in an XDG variable is not to be used.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return fs::path(state) / "tarvel";
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') {
        const passwd* user = ::getpwuid(::getuid());
        home = user ? user->pw_dir : nullptr;
    }
    if (!home || *home != '/')
        return std::nullopt;
    return fs::path(home) / ".local/state/tarvel";
}

std::string AppendHistoryLine(const fs::path& folder, std::string_view line, uint64_t limit)
{
    std::string error;
    if (!MakeStateFolders(folder, error))
        return NotKept(error);
    // Made a moment ago: a folder that is gone again is an error like any other.
    const Descriptor dir = OpenHistoryFolder(folder, error);
    if (!dir.valid())
        return NotKept(error.empty() ? FileMessage(N_("Cannot open"), folder, ErrorText(ENOENT)) : error);
    struct stat info { };
    const Descriptor lock = OpenHistoryFile(dir.get(), folder, kLockName, O_RDWR | O_CREAT, info, error);
    if (!lock.valid())
        return NotKept(error);
    if (std::string stopped; !LockToWrite(lock.get(), folder / kLockName, stopped))
        return NotKept(FileMessage(N_("Cannot lock"), folder / kLockName,
            stopped.empty() ? ErrorText(errno) : Format(Tr("process %s holds it and is stopped"), stopped.c_str())));

    const fs::path path = folder / kHistoryName;
    std::string text = std::string(line) + "\n";
    const int appending = O_RDWR | O_CREAT | O_APPEND;
    Descriptor file = OpenHistoryFile(dir.get(), folder, kHistoryName, appending, info, error);
    if (!file.valid())
        return NotKept(error);
    if (info.st_size > 0 && static_cast<uint64_t>(info.st_size) + text.size() > limit) {
        if (::renameat(dir.get(), kHistoryName, dir.get(), kOldHistoryName) != 0)
            return NotKept(FileMessage(N_("Cannot rename"), path, ErrorText(errno)));
        file = OpenHistoryFile(dir.get(), folder, kHistoryName, appending, info, error);
        if (!file.valid())
            return NotKept(error);
    }
    // A history cut short in a line (a power loss takes what was not yet on the disk) ends that
    // line before this record, which would otherwise be glued to it and lost with it.
    char last = '\n';
    if (info.st_size > 0 && ::pread(file.get(), &last, 1, info.st_size - 1) == 1 && last != '\n')
        text.insert(0, 1, '\n');
    if (!WriteAll(file.get(), text)) {
        const int writeError = errno;
        // Half a line would spoil the line after it: the history ends where it ended before.
        [[maybe_unused]] const int cut = ::ftruncate(file.get(), info.st_size);
        return NotKept(FileMessage(N_("Cannot write"), path, ErrorText(writeError)));
    }
    // On the disk before the job says its last word.
    if (::fdatasync(file.get()) != 0)
        return NotKept(FileMessage(N_("Cannot write"), path, ErrorText(errno)));
    if (const int closeError = file.Close(); closeError != 0)
        return NotKept(FileMessage(N_("Cannot write"), path, ErrorText(closeError)));
    return {};
}

void SetHistoryWaitNotice(std::function<void(const std::string&)> notice) { WaitNotice() = std::move(notice); }

std::string AppendHistory(const HistoryRecord& record)
{
    const std::optional<fs::path> folder = HistoryFolder();
    if (!folder)
        return NotKept(Tr(kNoHistoryFolder));
    return AppendHistoryLine(*folder, HistoryLine(record));
}

namespace {

// 128 random bits in hex: ids made on many benches never meet.
std::string NewJobId()
{
    uint8_t bytes[16] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        // No entropy source: the clock and the process tell jobs apart well enough.
        const uint64_t now = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
        const uint64_t pid = uint64_t(::getpid());
        std::memcpy(bytes, &now, 8);
        std::memcpy(bytes + 8, &pid, 8);
    }
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (const uint8_t byte : bytes) {
        id += digits[byte >> 4];
        id += digits[byte & 0x0F];
    }
    return id;
}

std::string RunLockName(const std::string& id) { return id + ".lock"; }

// Whether the job `id` still runs: its process holds the job's lock (a process id could be reused).
bool JobStillRuns(const fs::path& folder, const std::string& id)
{
    if (id.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    std::string error;
    const Descriptor dir = OpenHistoryFolder(folder / kJobsFolder, error);
    if (!dir.valid())
        return false;
    struct stat info { };
    const Descriptor lock = OpenHistoryFile(dir.get(), folder, RunLockName(id).c_str(), O_RDONLY, info, error);
    return lock.valid() && ::flock(lock.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace

namespace {

std::atomic<JobClock> g_jobClock = nullptr;

std::chrono::steady_clock::time_point JobNow()
{
    const JobClock steered = g_jobClock.load();
    return steered ? steered() : std::chrono::steady_clock::now();
}

}  // namespace

void SteerJobClock(JobClock clock) { g_jobClock = clock; }

JobRecorder::JobRecorder(std::string program, std::string version, const char* name, fs::path file)
    : m_started(JobNow())
{
    record.time = std::chrono::system_clock::now();
    record.id = NewJobId();
    record.program = std::move(program);
    record.version = std::move(version);
    record.job = name;
    record.file = std::move(file);
}

JobRecorder::~JobRecorder() { LetGoOfRunLock(); }

std::string JobRecorder::Begin()
{
    if (m_begun)
        return {};
    m_begun = true;
    const std::optional<fs::path> folder = HistoryFolder();
    if (!folder)
        return NotKept(Tr(kNoHistoryFolder));
    // The lock before the line: a reader that finds the line finds the job running.
    std::string error;
    const fs::path jobs = *folder / kJobsFolder;
    if (MakeStateFolders(jobs, error)) {
        if (const Descriptor dir = OpenHistoryFolder(jobs, error); dir.valid()) {
            struct stat info { };
            Descriptor lock
                = OpenHistoryFile(dir.get(), jobs, RunLockName(record.id).c_str(), O_RDWR | O_CREAT, info, error);
            if (lock.valid() && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
                m_runLock = std::move(lock);
                m_runLockPath = jobs / RunLockName(record.id);
            }
        }
    }
    m_begunLine = RecordLine(record, kBegunWord);
    return AppendHistoryLine(*folder, m_begunLine);
}

void JobRecorder::LetGoOfRunLock()
{
    if (!m_runLock.valid())
        return;
    ::unlink(m_runLockPath.c_str());
    m_runLock = Descriptor();
}

void JobRecorder::StopClock()
{
    if (!m_stopped)
        m_stopped = JobNow();
}

std::string JobTitle(const std::string& job, std::optional<int> mode)
{
    if (job == kReadFrameJob)
        return Tr("frame read-back");
    switch (mode.value_or(-1)) {
    case 0:
        return Tr("update 0x55");
    case 1:
        return Tr("program update");
    case 2:
        return Tr("firmware update");
    case 3:
        return Tr("update 0x22");
    default:
        return job;
    }
}

void JobRecorder::RestartClock()
{
    m_started = JobNow();
    record.time = std::chrono::system_clock::now();
}

std::string JobRecorder::Keep(JobResult result, const std::string& cause)
{
    record.result = result;
    // A cause of several lines reads as one: "ERROR writing!: install 60-tarvel.rules ...".
    std::string line = cause;
    for (size_t end; (end = line.find('\n')) != std::string::npos;)
        line.replace(end, 1, ": ");
    const size_t first = line.find_first_not_of(' ');
    const size_t last = line.find_last_not_of(' ');
    record.cause = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    record.seconds = Seconds();
    const std::string warning = AppendHistory(record);
    LetGoOfRunLock();
    // The journal takes the record as the history keeps it, so that both say the same.
    if (const std::optional<JsonObject> fields = ParseFlatJsonObject(HistoryLine(record)))
        SendToJournal(*fields);
    return warning;
}

double JobRecorder::Seconds() const
{
    const auto ended = m_stopped.value_or(JobNow());
    return std::chrono::duration<double>(ended - m_started).count();
}

namespace {

// Opens the history for reading, under its shared lock so that no rotation happens between its two
// files, and hands each of them that is there, in `order`, to `read` (a false from it stops), which
// returns false with errno set when a file cannot be read. A history that cannot be locked (a
// folder this user may not write) is read all the same. `path` and `error` as LastJobs keeps them.
void ReadHistoryFiles(std::initializer_list<const char*> order, fs::path& path, std::string& error,
    const std::function<bool(const char* name, const Descriptor& file, bool& more)>& read)
{
    const std::optional<fs::path> folder = HistoryFolder();
    if (!folder) {
        error = Tr(kNoHistoryFolder);
        return;
    }
    path = *folder / kHistoryName;
    // No folder, or no file in it, is no history yet.
    const Descriptor dir = OpenHistoryFolder(*folder, error);
    if (!dir.valid())
        return;
    struct stat info { };
    std::string lockError;
    const Descriptor lock = OpenHistoryFile(dir.get(), *folder, kLockName, O_RDONLY, info, lockError);
    if (lock.valid())
        Lock(lock.get(), LOCK_SH);
    bool more = true;
    for (const char* name : order) {
        const Descriptor file = OpenHistoryFile(dir.get(), *folder, name, O_RDONLY, info, error);
        if (!file.valid() && error.empty())
            continue;
        if (!file.valid())
            return;
        if (!read(name, file, more)) {
            error = FileMessage(N_("Cannot read"), *folder / name, ErrorText(errno));
            return;
        }
        if (!more)
            return;
    }
}

}  // namespace

namespace {

const std::string& BegunResult()
{
    static const std::string text = std::string("\"result\": ") + JsonString(kBegunWord);
    return text;
}

// A begun line is Tarvel's own, "result" written once and outside any string: its word can be put
// right in place, the line otherwise as it was kept.
std::string WithResult(std::string line, const char* word)
{
    if (const size_t result = line.find(BegunResult()); result != std::string::npos)
        line.replace(result, BegunResult().size(), std::string("\"result\": ") + JsonString(word));
    return line;
}

}  // namespace

std::optional<std::string> EndedLine(std::string_view begunLine, JobResult result, std::string_view cause)
{
    // Also the cause goes where the record writes it: before the seconds, which end every record.
    constexpr std::string_view kSeconds = ", \"seconds\": ";
    const size_t seconds = begunLine.rfind(kSeconds);
    if (begunLine.find(BegunResult()) == std::string_view::npos || seconds == std::string_view::npos)
        return std::nullopt;
    std::string line(begunLine);
    if (!cause.empty())
        line.insert(seconds, ", \"cause\": " + JsonString(cause));
    return WithResult(std::move(line), JobResultWord(result));
}

std::string SkippedLinesText(const std::vector<std::string>& places)
{
    std::string list;
    for (const std::string& place : places)
        list += (list.empty() ? "" : ", ") + place;
    return Format(Tr("lines of the history that are not records were left out: %s"), list.c_str());
}

namespace {

// Calls `take` with each line of `file` that is not empty, last first, with its number (from 1),
// until it returns false; false when the file cannot be read (errno set). The file is read in
// pieces from its end: its lines are counted first, which costs a pass but no memory.
bool ReadLinesBackwards(const Descriptor& file, const std::function<bool(std::string_view, size_t)>& take)
{
    constexpr size_t kPiece = 64 * 1024;
    std::string piece(kPiece, '\0');
    struct stat info { };
    if (::fstat(file.get(), &info) != 0)
        return false;
    const auto read = [&](off_t at, size_t size) {
        ssize_t got;
        while ((got = ::pread(file.get(), piece.data(), size, at)) < 0 && errno == EINTR)
            continue;
        return got;
    };
    // The lines, counted first; a last line without its end (a power loss cut it) is one too.
    size_t lines = 0;
    char last = '\n';
    for (off_t at = 0; at < info.st_size;) {
        const ssize_t got = read(at, kPiece);
        if (got <= 0)
            return false;
        lines += size_t(std::count(piece.data(), piece.data() + got, '\n'));
        last = piece[size_t(got) - 1];
        at += got;
    }
    size_t number = lines + (last == '\n' ? 0 : 1);
    // Each piece, with the start of a line that began in it and ended in the piece after it.
    std::string carry;
    bool first = true;
    for (off_t end = info.st_size; end > 0;) {
        const off_t start = std::max<off_t>(0, end - off_t(kPiece));
        const ssize_t got = read(start, size_t(end - start));
        if (got != end - start)
            return false;
        std::string text = piece.substr(0, size_t(got)) + carry;
        // After the last line feed of the file there is no line.
        if (first && last == '\n')
            text.pop_back();
        first = false;
        size_t stop = text.size();
        for (size_t feed = text.rfind('\n'); feed != std::string::npos;
             feed = feed ? text.rfind('\n', feed - 1) : std::string::npos) {
            if (feed + 1 < stop && !take(std::string_view(text).substr(feed + 1, stop - feed - 1), number))
                return true;
            --number;
            stop = feed;
            if (feed == 0)
                break;
        }
        carry = text.substr(0, stop);
        end = start;
    }
    if (!carry.empty())
        take(carry, number);
    return true;
}

}  // namespace

LastJobs LastJobsOfHistory(size_t wanted, const std::function<bool(const JsonObject& job)>& keep)
{
    LastJobs last;
    // Newest first: a job's last line comes before its begun line, which then adds nothing.
    std::set<std::string, std::less<>> ended;
    std::vector<HistoryJob> newestFirst;
    const auto take = [&](const char* name, std::string_view line, size_t number) {
        std::optional<JsonObject> fields = ParseFlatJsonObject(line);
        if (!fields) {
            last.skipped.push_back(std::string(name) + ":" + std::to_string(number));
            return true;
        }
        HistoryJob job{std::string(line), std::move(*fields)};
        const std::string id = Field(job.fields, "id");
        const bool begun = Field(job.fields, "result") == kBegunWord;
        if (!id.empty() && begun && ended.count(id))
            return true;
        if (!id.empty() && !begun)
            ended.insert(id);
        if (begun && !id.empty()) {
            const bool running = JobStillRuns(last.path.parent_path(), id);
            const char* word = running ? kRunningWord : JobResultWord(JobResult::Interrupted);
            job.fields["result"] = {JsonValue::Kind::String, word};
            // An update that ended before its last line left its splicer with what it had sent.
            const char* cause = !running && Field(job.fields, "job") == kUpdateJob ? kIncompleteUpdate : nullptr;
            const std::optional<std::string> ended
                = cause ? EndedLine(job.line, JobResult::Interrupted, cause) : std::nullopt;
            if (ended) {
                job.fields["cause"] = {JsonValue::Kind::String, cause};
                job.line = *ended;
            } else {
                job.line = WithResult(job.line, word);
            }
        }
        if (keep(job.fields))
            newestFirst.push_back(std::move(job));
        return newestFirst.size() < wanted;
    };
    ReadHistoryFiles({kHistoryName, kOldHistoryName}, last.path, last.error,
        [&](const char* name, const Descriptor& file, bool& more) {
            if (!ReadLinesBackwards(
                    file, [&](std::string_view line, size_t number) { return take(name, line, number); }))
                return false;
            more = newestFirst.size() < wanted;
            return true;
        });
    last.jobs.assign(std::make_move_iterator(newestFirst.rbegin()), std::make_move_iterator(newestFirst.rend()));
    std::reverse(last.skipped.begin(), last.skipped.end());
    return last;
}
