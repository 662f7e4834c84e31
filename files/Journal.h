// SPDX-License-Identifier: Apache-2.0
#pragma once
// The history's records in the systemd journal, so that a service centre can gather them from
// every bench (systemd-journal-upload to systemd-journal-remote) and ask by field which splicer got
// which update. The JSON-lines history stays the record of truth: a machine without a journal
// loses nothing, and no failure to send is ever shown.

#include "formats/Json.h"

#include <string>
#include <string_view>
#include <vector>

// Every job record carries this MESSAGE_ID, Tarvel's own: `journalctl MESSAGE_ID=...` finds them all.
inline constexpr char kJobMessageId[] = "7988c945f815470e9a2bf0972787cc1a";
// Where the journal listens on a machine that runs one; TARVEL_JOURNAL_SOCKET names another (the
// tests' own, so that their jobs never reach the machine's journal).
inline constexpr char kJournalSocket[] = "/run/systemd/journal/socket";
const char* JournalSocket();

struct JournalField {
    std::string name;
    std::string value;
};

// A history record (one line of it, read back) as the journal's fields: MESSAGE_ID, MESSAGE (what
// happened, in the C locale's words, as the record's cause is), PRIORITY by result,
// SYSLOG_IDENTIFIER (the program), and each of the record's keys as TARVEL_KEY (TARVEL_JOB holding
// its `job` word); a key with no value is left out.
std::vector<JournalField> JournalFields(const JsonObject& record);

// The fields as the journal's native protocol and its export format both write them: NAME=value
// and a line feed for printable text, else NAME, a line feed, the value's length (64 bits, little
// endian), its bytes and a line feed.
std::string JournalFieldsText(const std::vector<JournalField>& fields);

// One entry of the export format that systemd-journal-remote reads: the fields, the record's time
// as __REALTIME_TIMESTAMP, and the empty line that ends an entry. Empty for a record without a
// time it can read.
std::string ExportEntry(const JsonObject& record);

// Sends the record to the journal listening at `socket`, as sd_journal_send would; false when no
// journal took it (none runs, or it refused), which the caller leaves unsaid.
bool SendToJournal(const JsonObject& record, const char* socket = JournalSocket());
