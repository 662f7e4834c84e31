// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where tarvel-cli's lines go. A command is handed one printer, made from its options (-q, -v,
// --json and, in an update --all child, the parent's pipe); the printer alone decides which stream,
// if any, takes each kind of line, so a command says what a line is and never where it goes.

#include "cli/ChildReport.h"
#include "cli/ProgressLine.h"
#include "usb/SplicerIdentity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What heads each message line.
inline constexpr char kMessagePrefix[] = "tarvel-cli: ";

// How update and read-frame speak, as the user asked.
struct Voice {
    // -q: no status texts, retries line, progress line or waiting notice; errors, warnings, the
    // outcome and the checksum line stay.
    bool quiet = false;
    // -v: every call on the splicer traced on stderr, in the progress line's place.
    bool trace = false;
    // --json: records on stdout.
    bool json = false;
};

class Printer {
public:
    // The voice of a command without options: stderr and stdout.
    Printer() = default;
    // `reportFd` is update --all's hidden --report-fd: a child tells its parent as well. With
    // `voice.trace` every call on a splicer is traced from now on.
    Printer(Voice voice, const std::optional<std::string>& reportFd);
    ~Printer();
    // Never copied: the trace reaches the printer by its address.
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    const Voice& Asked() const { return m_voice; }

    // "tarvel-cli: MESSAGE" on stderr, and to the parent; returns `status` for the caller to end with.
    int Fail(int status, const std::string& message) const;
    // "tarvel-cli: warning: MESSAGE" on stderr, and to the parent.
    void Warn(const std::string& message) const;
    // "tarvel-cli: MESSAGE" on stderr: neither a failure nor a warning of the job's.
    void Note(const std::string& message) const;
    // Why the job is not in the history: a note, and the parent is told.
    void NotInHistory(const std::string& why) const;

    // A status text as the window shows it, each "\r" a line break; -q leaves it out.
    void Say(const std::string& text) const;
    // The same, kept under -q: a text that is the command's failure or its result.
    void Show(const std::string& text) const;
    // The window's outcome line, after the texts; returns `status` for the caller to end with.
    int Outcome(int status, const std::string& line) const;
    // sha256sum's line for what is sent, in every voice.
    void Checksum(const std::string& line) const;
    // The usage, when no command was given.
    void Usage(const std::string& text) const;
    // What a wait is for, on a terminal unless -q.
    void TellWait(const std::string& text) const;

    // A job's record as the history keeps it: the parent takes every one (it sums up their retries
    // and prints them); otherwise --json prints it on stdout.
    void Record(const std::string& record) const;
    // A job's begun line, for the parent, which keeps the job's last line if the child is killed.
    void Begun(const std::string& line) const;
    // A line of the -v trace, on stderr; a child's goes to its parent, which shows it.
    void Trace(const std::string& line) const;

    // Whether progress lines are drawn: on a terminal, unless -q or -v.
    bool DrawsProgress() const;
    // The progress of a transfer of `blocks`, drawn when DrawsProgress and reported to the parent.
    ProgressLine Progress(const TransferSubject& subject) const;

    // update --all's line per splicer: on stdout, unless --json gives stdout to the records.
    void Summary(const std::string& lines) const;
    // A text for stdout, in the locale's code set; JSON stays UTF-8.
    void Out(std::string_view text) const;
    void OutJson(std::string_view text) const;

private:
    Voice m_voice;
    ParentPipe m_parent;
};
