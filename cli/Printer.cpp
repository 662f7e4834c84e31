// SPDX-License-Identifier: Apache-2.0
#include "cli/Printer.h"

#include "cli/StandardOutput.h"
#include "files/Descriptor.h"
#include "formats/Catalogue.h"
#include "usb/UsbLink.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// What heads a warning: the command goes on or ends well, and this is still to be said.
constexpr char kWarningHead[] = N_("warning: ");

// The printer that traces: libusb's watcher is a plain function.
const Printer* g_tracing = nullptr;

void TraceThroughPrinter(const std::string& line)
{
    if (g_tracing)
        g_tracing->Trace(line);
}

// Progress lines and waiting notices are drawn only for a person at a terminal.
bool OnTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace

Printer::Printer(Voice voice, const std::optional<std::string>& reportFd)
    : m_voice(voice)
    , m_parent(reportFd)
{
    if (!m_voice.trace)
        return;
    g_tracing = this;
    WatchUsbCalls(TraceThroughPrinter);
}

Printer::~Printer()
{
    if (g_tracing != this)
        return;
    WatchUsbCalls(nullptr);
    g_tracing = nullptr;
}

int Printer::Fail(int status, const std::string& message) const
{
    std::fprintf(stderr, "%s%s\n", kMessagePrefix, message.c_str());
    m_parent.Send(ChildReportKind::Failed, message);
    return status;
}

void Printer::Warn(const std::string& message) const
{
    std::fprintf(stderr, "%s%s%s\n", kMessagePrefix, Tr(kWarningHead), message.c_str());
    m_parent.Send(ChildReportKind::Warning, message);
}

void Printer::Note(const std::string& message) const
{
    std::fprintf(stderr, "%s%s\n", kMessagePrefix, message.c_str());
}

void Printer::NotInHistory(const std::string& why) const
{
    Note(why);
    m_parent.Send(ChildReportKind::NotInHistory, why);
}

void Printer::Say(const std::string& text) const
{
    if (!m_voice.quiet)
        Show(text);
}

void Printer::Show(const std::string& text) const
{
    std::string shown = text;
    std::replace(shown.begin(), shown.end(), '\r', '\n');
    std::fprintf(stderr, "%s\n", shown.c_str());
}

int Printer::Outcome(int status, const std::string& line) const
{
    std::fprintf(stderr, "%s\n", line.c_str());
    return status;
}

void Printer::Checksum(const std::string& line) const
{
    // The file's name as its bytes, past the locale's conversion of stderr, as sha256sum writes
    // it: the line then checks with sha256sum -c in the locale it was made in.
    std::fflush(stderr);
    WriteAll(STDERR_FILENO, line);
}

void Printer::Usage(const std::string& text) const { std::fputs(text.c_str(), stderr); }

void Printer::TellWait(const std::string& text) const
{
    if (OnTerminal() && !m_voice.quiet)
        std::fprintf(stderr, "%s\n", text.c_str());
}

void Printer::Record(const std::string& record) const
{
    if (!m_parent.Send(ChildReportKind::Record, record) && m_voice.json)
        PutOutUtf8(record + "\n");
}

void Printer::Begun(const std::string& line) const
{
    if (!line.empty())
        m_parent.Send(ChildReportKind::Begun, line);
}

void Printer::Trace(const std::string& line) const
{
    if (!m_parent.Send(ChildReportKind::UsbCall, line))
        std::fprintf(stderr, "%s\n", line.c_str());
}

bool Printer::DrawsProgress() const { return OnTerminal() && !m_voice.quiet && !m_voice.trace; }

ProgressLine Printer::Progress(const TransferSubject& subject) const
{
    return ProgressLine(subject, DrawsProgress(), m_parent.Fd());
}

void Printer::Summary(const std::string& lines) const
{
    if (m_voice.json)
        std::fputs(lines.c_str(), stderr);
    else
        PutOut(lines);
}

void Printer::Out(std::string_view text) const { PutOut(text); }

void Printer::OutJson(std::string_view text) const { PutOutUtf8(text); }
