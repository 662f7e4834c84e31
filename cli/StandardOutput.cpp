// SPDX-License-Identifier: Apache-2.0
#include "cli/StandardOutput.h"

#include "cli/Printer.h"
#include "cli/Report.h"
#include "files/Descriptor.h"
#include "formats/Catalogue.h"
#include "formats/Utf8.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
// Zero means no failure so far; once set, PutOutUtf8 writes nothing more, so the first reason is
// the one FinishOut reports.
int g_failure = 0;  // errno of the first write that failed
// Without this, a run that printed nothing could still end with an error from closing standard
// output.
bool g_written = false;
// A second close would fail, or hit another file that has since been given descriptor 1.
bool g_closed = false;
}  // namespace

void PutOut(std::string_view text)
{
    if (!LocaleIsUtf8()) {
        PutOutUtf8(InLocaleCharset(text));
        return;
    }
    PutOutUtf8(text);
}

void PutOutUtf8(std::string_view text)
{
    g_written = g_written || !text.empty();
    while (g_failure == 0 && !text.empty()) {
        // A write may take only part of the text, so the loop goes on with what is left.
        const ssize_t count = ::write(STDOUT_FILENO, text.data(), text.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            // A write that returns 0 sets no errno; ENOSPC stands in so that the failure is still
            // recorded as nonzero.
            g_failure = count < 0 ? errno : ENOSPC;
            return;
        }
        text.remove_prefix(static_cast<size_t>(count));
    }
}

namespace {

// What stderr gets, a UTF-8 sequence cut at the end of one write kept for the next.
std::string g_unsaid;

ssize_t WriteStderrInLocaleCharset(void*, const char* bytes, size_t size)
{
    g_unsaid.append(bytes, size);
    // Up to the last whole sequence: a lead byte without all its continuation bytes waits.
    size_t whole = g_unsaid.size();
    // Three bytes back are enough, as a sequence has at most four. With E4 B8 at the end, B8 is
    // passed over as a continuation byte, then E4 needs 3 bytes but has 2, so both wait; once AD
    // follows, all three go out.
    for (size_t back = 1; back <= 3 && back <= g_unsaid.size(); ++back) {
        const unsigned char byte = static_cast<unsigned char>(g_unsaid[g_unsaid.size() - back]);
        if ((byte & 0xC0) == 0x80)
            continue;
        const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (length > back)
            whole = g_unsaid.size() - back;
        break;
    }
    const std::string shown = InLocaleCharset(std::string_view(g_unsaid).substr(0, whole));
    g_unsaid.erase(0, whole);
    // This goes to the descriptor, since the stream stderr is by now the one calling this
    // function.
    WriteAll(STDERR_FILENO, shown);  // false: stderr is gone, and nothing more can be said
    // The whole size is reported even when bytes wait or the write failed; a smaller count would
    // tell stdio that the stream had an error.
    return ssize_t(size);
}

}  // namespace

size_t TextColumns(const std::string& text)
{
    size_t width = 0;
    for (size_t at = 0; at < text.size();) {
        const Utf8Sequence sequence = ReadUtf8(text, at);
        const int columns = sequence.code ? ::wcwidth(static_cast<wchar_t>(*sequence.code)) : -1;
        // wcwidth gives -1 for a character it cannot print, which counts one here; a combining
        // mark of width 0 adds nothing.
        width += columns >= 0 ? size_t(columns) : 1;
        at += sequence.length;
    }
    return width;
}

std::string CutToColumns(const std::string& text, size_t columns)
{
    if (TextColumns(text) <= columns)
        return text;
    // Of 10 columns, 7 are left for the text before the dots; the test keeps the unsigned
    // subtraction from wrapping below 3.
    const size_t room = columns > 3 ? columns - 3 : 0;
    std::string cut;
    for (size_t at = 0; at < text.size();) {
        const Utf8Sequence sequence = ReadUtf8(text, at);
        const std::string piece = text.substr(at, sequence.length);
        if (TextColumns(cut + piece) > room)
            break;
        cut += piece;
        at += sequence.length;
    }
    return cut + "...";
}

std::vector<std::string> WrappedToColumns(const std::string& text, size_t columns)
{
    std::vector<std::string> lines;
    std::string line;
    size_t lastBlank = std::string::npos;  // where `line` may break
    for (size_t at = 0; at < text.size();) {
        const Utf8Sequence sequence = ReadUtf8(text, at);
        const std::string piece = text.substr(at, sequence.length);
        at += sequence.length;
        // At 8 columns, "one two three" fills the line with "one two " and the next "t" makes 9:
        // the line breaks at its last blank and "three" starts afresh. An empty line takes any
        // piece, so one wider than the whole width cannot loop forever.
        while (!line.empty() && TextColumns(line + piece) > columns) {
            std::string rest;
            if (lastBlank != std::string::npos) {
                rest = line.substr(lastBlank + 1);
                line.erase(lastBlank);
            }
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            lines.push_back(line);
            line = rest;
            // The old offset belongs to the line just stored, and the rest, cut after the last
            // blank, holds none.
            lastBlank = std::string::npos;
        }
        if (line.empty() && piece == " ")
            continue;
        if (piece == " ")
            lastBlank = line.size();
        line += piece;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

namespace {

// A terminal's measure: the variable `name` when it is set, else the terminal's own.
std::optional<size_t> TerminalMeasure(int fd, const char* name, unsigned short winsize::*measure)
{
    if (const char* given = std::getenv(name)) {
        size_t value = 0;
        const char* end = given + std::strlen(given);
        // Only a whole decimal number above 0 counts; "80x", "0" or an empty value falls through
        // to the terminal.
        if (const auto [stop, error] = std::from_chars(given, end, value);
            error == std::errc() && stop == end && value > 0)
            return value;
    }
    winsize size{};
    if (::isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.*measure > 0)
        return size.*measure;
    return std::nullopt;
}

}  // namespace

std::optional<size_t> TerminalColumns(int fd) { return TerminalMeasure(fd, "COLUMNS", &winsize::ws_col); }

std::optional<size_t> TerminalRows(int fd) { return TerminalMeasure(fd, "LINES", &winsize::ws_row); }

void SpeakInLocaleCharset()
{
    if (LocaleIsUtf8())
        return;
    cookie_io_functions_t functions{};
    functions.write = WriteStderrInLocaleCharset;
    // If no stream can be made, stderr stays as it was.
    if (FILE* converting = ::fopencookie(nullptr, "w", functions)) {
        // Unbuffered as stderr is: a line goes out when it is written, a progress line included.
        std::setvbuf(converting, nullptr, _IONBF, 0);
        stderr = converting;
    }
}

bool AllOutWentOut()
{
    // A file system may report a delayed write failure only when the file is closed.
    if (g_failure == 0 && g_written && !g_closed) {
        // Set before the close, so that it is tried once whatever its result.
        g_closed = true;
        // On Linux an interrupted close has already released the descriptor, so EINTR is not
        // counted as a failure.
        if (::close(STDOUT_FILENO) != 0 && errno != EINTR)
            g_failure = errno;
    }
    return g_failure == 0;
}

int FinishOut(int status, const Printer& printer)
{
    if (AllOutWentOut())
        return status;
    if (g_failure == EPIPE)
        return kReaderGone;
    return printer.Fail(
        status == kDone ? kDeviceFailure : status, Format(Tr("write error: %s"), ErrorText(g_failure).c_str()));
}
