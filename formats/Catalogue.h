// SPDX-License-Identifier: Apache-2.0
#pragma once
// Tarvel's texts in the reader's language: GNU gettext's "tarvel" domain. A text's msgid is the
// text the C locale shows, so a locale without a catalogue keeps every text as it is.

#include <functional>
#include <string>
#include <string_view>

// Marks a text kept as a constant for extraction; Tr() translates it where it is shown.
#define N_(text) text

// Takes the locale from the environment and opens the catalogue. Numbers keep the C locale's
// form ("1.5", never "1,5"), so what is written to files and what scripts read stays the same.
void OpenLocaleCatalogue();

// Opens the catalogue in <the program's folder>/../share/locale (installed or in the build
// tree), its texts in UTF-8. Call after setlocale(LC_ALL, "").
void OpenCatalogue();

// The folder OpenCatalogue binds the domain to.
std::string CatalogueFolder();

// The text in the locale's language, or `msgid` itself.
const char* Tr(const char* msgid) __attribute__((format_arg(1)));

// printf into a string, for a translated format with its placeholders.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// strerror's sentence for `errnum`, and strsignal's for `signal`, in UTF-8 whatever the locale's own
// code set: every text inside Tarvel is UTF-8, and so is every file it writes.
std::string ErrorText(int errnum);
std::string SignalDescription(int signal);
// A sentence another library made in the locale's code set (usb_strerror's, which is strerror's),
// in UTF-8.
std::string FromLocaleCharset(const char* text);

// Whether the locale's code set is UTF-8 (or plain ASCII, which UTF-8 contains).
bool LocaleIsUtf8();
// `utf8` in the locale's own code set, for a terminal; as it is in a UTF-8 locale. A character that
// code set lacks becomes '?'.
std::string InLocaleCharset(std::string_view utf8);

// What `make` returns with every text in the C locale's words, whatever the reader's language:
// for sentences that go into files, which read the same on every machine.
std::string Untranslated(const std::function<std::string()>& make);
