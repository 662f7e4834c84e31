// SPDX-License-Identifier: Apache-2.0
#pragma once
// Standard output as tarvel-cli writes it: whole texts, with the first failure kept, so that a
// full disk, a size limit or a reader that went away is not mistaken for success.

#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Printer;

// The status of a tool that SIGPIPE ended: what a script expects when its reader went away.
inline constexpr int kReaderGone = 128 + SIGPIPE;

// Writes `text`, a text in UTF-8, to standard output in the locale's code set, unless an earlier
// write failed.
void PutOut(std::string_view text);
// The same for JSON, which stays UTF-8 whatever the locale.
void PutOutUtf8(std::string_view text);

// How many terminal columns `text` (UTF-8) takes: a UTF-8 locale knows each character's width
// (two for a Chinese one); elsewhere each counts one, as a broken sequence's lead byte does.
size_t TextColumns(const std::string& text);
// `text` cut to `columns`, "..." saying so; whole sequences only.
std::string CutToColumns(const std::string& text, size_t columns);

// `text` in lines of at most `columns`, broken after a blank where a line has one, else where the
// width ends; a line's leading blanks go. No lines for an empty text.
std::vector<std::string> WrappedToColumns(const std::string& text, size_t columns);

// The columns of the terminal on `fd`: COLUMNS when it is set, else the terminal's own width;
// none when `fd` is no terminal of known width.
std::optional<size_t> TerminalColumns(int fd);
// Its rows, the same way: LINES, else the terminal's own height.
std::optional<size_t> TerminalRows(int fd);

// In a locale whose code set is not UTF-8 (GB18030, say), what tarvel-cli says on stderr is turned
// into that code set from here on; every text inside it stays UTF-8.
void SpeakInLocaleCharset();

// Whether all of standard output went out, once nothing more is written; it is closed to learn it.
bool AllOutWentOut();

// The status to end with, once nothing more is written: `status` when all of standard output
// went out; kReaderGone, without a word, when its reader went away; otherwise "write error" and
// the reason on stderr and 1 (or `status` when that is already a failure).
int FinishOut(int status, const Printer& printer);
