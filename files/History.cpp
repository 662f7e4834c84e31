// SPDX-License-Identifier: Apache-2.0
#include "files/History.h"

#include "files/Descriptor.h"
#include "files/FileName.h"
#include "formats/Json.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr char kHistoryName[] = "history.jsonl";
constexpr char kNoHistoryFolder[] = N_("neither XDG_STATE_HOME nor HOME names a folder");
constexpr char kOldHistoryName[] = "history.jsonl.1";
// The history is renamed while it is written to: the lock lives in a file of its own.
constexpr char kLockName[] = "history.lock";
// An append holds the lock for microseconds; a holder that keeps it longer is stuck, and the job
// does not wait for it.
constexpr auto kLockPatience = std::chrono::seconds(1);
constexpr auto kLockPoll = std::chrono::milliseconds(2);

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

// Each missing folder on the way, readable by its owner alone as state folders are.
bool MakeFolders(const fs::path& folder, std::string& error)
{
    fs::path made;
    for (const fs::path& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            error = NotKept(FileMessage(N_("Cannot create"), made, std::strerror(errno)));
            return false;
        }
    }
    return true;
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

bool WriteAll(int fd, std::string_view text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// The lines of `path` appended to `lines`; false with errno set when it exists and cannot be read.
bool ReadLines(const fs::path& path, std::vector<std::string>& lines)
{
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return errno == ENOENT;
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

}  // namespace

const char* JobResultWord(JobResult result)
{
    switch (result) {
    case JobResult::Done:
        return "done";
    case JobResult::Failed:
        return "failed";
    case JobResult::Stopped:
        break;
    }
    return "stopped";
}

std::string HistoryLine(const HistoryRecord& record)
{
    std::string line = "{\"time\": " + JsonString(TimeText(record.time))
        + ", \"program\": " + JsonString(record.program) + ", \"version\": " + JsonString(record.version)
        + ", \"splicer\": " + OrNull(record.splicer) + ", \"job\": " + JsonString(record.job);
    if (record.mode)
        line += ", \"mode\": " + std::to_string(*record.mode);
    line += ", \"file\": " + JsonString(ShownName(record.file)) + ", \"bytes\": " + OrNull(record.bytes)
        + ", \"sha256\": " + OrNull(record.sha256) + ", \"result\": " + JsonString(JobResultWord(record.result))
        + ", \"blocks\": " + std::to_string(record.blocks) + ", \"of\": " + std::to_string(record.of)
        + ", \"retries\": " + std::to_string(record.retries);
    if (!record.cause.empty())
        line += ", \"cause\": " + JsonString(record.cause);
    return line + ", \"seconds\": " + SecondsText(record.seconds) + "}";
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
    if (!MakeFolders(folder, error))
        return error;
    const fs::path lockPath = folder / kLockName;
    const Descriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid())
        return NotKept(FileMessage(N_("Cannot open"), lockPath, std::strerror(errno)));
    if (!Lock(lock.get(), LOCK_EX))
        return NotKept(FileMessage(N_("Cannot lock"), lockPath, Tr("another process holds it")));

    const fs::path path = folder / kHistoryName;
    const std::string text = std::string(line) + "\n";
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    struct stat info { };
    if (!file.valid() || ::fstat(file.get(), &info) != 0)
        return NotKept(FileMessage(N_("Cannot open"), path, std::strerror(errno)));
    if (info.st_size > 0 && static_cast<uint64_t>(info.st_size) + text.size() > limit) {
        const fs::path old = folder / kOldHistoryName;
        if (::rename(path.c_str(), old.c_str()) != 0)
            return NotKept(FileMessage(N_("Cannot rename"), path, std::strerror(errno)));
        file = Descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        if (!file.valid())
            return NotKept(FileMessage(N_("Cannot open"), path, std::strerror(errno)));
        info.st_size = 0;
    }
    if (!WriteAll(file.get(), text)) {
        const int writeError = errno;
        // Half a line would spoil the line after it: the history ends where it ended before.
        [[maybe_unused]] const int cut = ::ftruncate(file.get(), info.st_size);
        return NotKept(FileMessage(N_("Cannot write"), path, std::strerror(writeError)));
    }
    if (const int closeError = file.Close(); closeError != 0)
        return NotKept(FileMessage(N_("Cannot write"), path, std::strerror(closeError)));
    return {};
}

std::string AppendHistory(const HistoryRecord& record)
{
    const std::optional<fs::path> folder = HistoryFolder();
    if (!folder)
        return NotKept(Tr(kNoHistoryFolder));
    return AppendHistoryLine(*folder, HistoryLine(record));
}

Job::Job(std::string program, std::string version, const char* name, fs::path file)
    : m_started(std::chrono::steady_clock::now())
{
    record.time = std::chrono::system_clock::now();
    record.program = std::move(program);
    record.version = std::move(version);
    record.job = name;
    record.file = std::move(file);
}

void Job::StopClock()
{
    if (!m_stopped)
        m_stopped = std::chrono::steady_clock::now();
}

std::string Job::Keep(JobResult result, const std::string& cause)
{
    record.result = result;
    // A cause of several lines reads as one: "ERROR writing!: install 60-tarvel.rules ...".
    std::string line = cause;
    for (size_t end; (end = line.find('\n')) != std::string::npos;)
        line.replace(end, 1, ": ");
    const size_t first = line.find_first_not_of(' ');
    const size_t last = line.find_last_not_of(' ');
    record.cause = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    const auto ended = m_stopped.value_or(std::chrono::steady_clock::now());
    record.seconds = std::chrono::duration<double>(ended - m_started).count();
    return AppendHistory(record);
}

HistoryLines ReadHistory()
{
    HistoryLines history;
    const std::optional<fs::path> folder = HistoryFolder();
    if (!folder) {
        history.error = Tr(kNoHistoryFolder);
        return history;
    }
    history.path = *folder / kHistoryName;
    // Shared, so that no rotation happens between the two files; a history that cannot be locked
    // (a folder this user may not write) is read all the same.
    const fs::path lockPath = *folder / kLockName;
    const Descriptor lock(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (lock.valid())
        Lock(lock.get(), LOCK_SH);
    for (const fs::path& path : {*folder / kOldHistoryName, history.path}) {
        if (!ReadLines(path, history.lines)) {
            history.error = FileMessage(N_("Cannot read"), path, std::strerror(errno));
            break;
        }
    }
    return history;
}
