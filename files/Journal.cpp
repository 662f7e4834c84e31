// SPDX-License-Identifier: Apache-2.0
#include "files/Journal.h"

#include "files/Descriptor.h"
#include "files/History.h"
#include "formats/Catalogue.h"
#include "formats/Utf8.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

namespace {

// The record's keys in the order a reader of `journalctl -o verbose` meets them; `time` becomes
// the entry's own timestamp and `program` its SYSLOG_IDENTIFIER.
constexpr const char* kRecordKeys[] = {"splicer", "serial", "port", "job", "mode", "file", "sha256", "bytes", "blocks",
    "of", "result", "retries", "cause", "seconds", "version"};

// A missing key, a JSON null and an empty string all come back as empty text, so callers need only
// test `empty()` to leave a part out.
std::string Value(const JsonObject& record, std::string_view key)
{
    const auto found = record.find(key);
    return found == record.end() || found->second.kind == JsonValue::Kind::Null ? std::string() : found->second.text;
}

// syslog's levels: a failed or interrupted job is what a service centre looks for first.
const char* Priority(const std::string& result)
{
    if (result == "failed")
        return "3";
    if (result == "interrupted")
        return "4";
    if (result == "stopped")
        return "5";
    // "done" lands here, and so does a record with no result or with a word not matched above.
    return "6";
}

// "firmware update of fw.bin with SN-B7 (001:002): failed: error writing: ...", in the C
// locale's words whatever the reader's language.
std::string Message(const JsonObject& record)
{
    // RecordJobTitle answers in the reader's language, so it has to be called inside the function
    // handed to Untranslated.
    return Untranslated([&] {
        std::string message = RecordJobTitle(record);
        if (const std::string file = Value(record, "file"); !file.empty())
            message += " of " + file;
        if (const std::string splicer = Value(record, "splicer"); !splicer.empty()) {
            const std::string serial = Value(record, "serial");
            // A serial is raw bytes from the splicer and goes through ShownBytes; without one the
            // bus and device stand alone, as in "with 001:002".
            message += " with " + (serial.empty() ? splicer : ShownBytes(serial, true) + " (" + splicer + ")");
        }
        message += ": " + Value(record, "result");
        if (const std::string cause = Value(record, "cause"); !cause.empty())
            message += ": " + cause;
        return message;
    });
}

// Decides which of the two forms JournalFieldsText writes. A control character, a newline above
// all, must fail here: in the NAME=value form it would end the field early and the rest would be
// read as another field.
bool IsText(std::string_view value)
{
    for (size_t at = 0; at < value.size();) {
        const Utf8Sequence sequence = ReadUtf8(value, at);
        if (!sequence.code || *sequence.code < 0x20 || *sequence.code == 0x7F)
            return false;
        at += sequence.length;
    }
    return true;
}

// "2026-03-04T05:06:07Z" as microseconds since the epoch.
std::optional<long long> Microseconds(const std::string& time)
{
    std::tm parts{};
    // strptime stops after the "Z" of its format, so the check for the end refuses a time with
    // anything behind it.
    const char* end = ::strptime(time.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    if (!end || *end != '\0')
        return std::nullopt;
    // timegm takes the parts as UTC, whatever the local zone: "1970-01-01T00:01:00Z" gives 60
    // seconds, so 60000000.
    return static_cast<long long>(::timegm(&parts)) * 1000000;
}

// An entry too big for one datagram goes as a sealed memfd, as the journal takes it.
bool SendAsMemfd(int socket, const sockaddr_un& address, const std::string& text)
{
    // The text must be written before the seals go on, since F_SEAL_WRITE refuses every later
    // write; without MFD_ALLOW_SEALING adding them would fail. A short write counts as a failure,
    // so no cut entry is sent.
    const Descriptor memory(::memfd_create("tarvel-journal", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory.valid() || ::write(memory.get(), text.data(), text.size()) != ssize_t(text.size())
        || ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return false;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // No data buffer is set: the datagram carries only the descriptor, and the entry is read from
    // the memfd.
    msghdr message{};
    message.msg_name = const_cast<sockaddr_un*>(&address);
    message.msg_namelen = sizeof address;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = memory.get();
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    // The queued message holds its own reference to the memfd, so closing ours on return loses
    // nothing.
    return ::sendmsg(socket, &message, MSG_NOSIGNAL) >= 0;
}

}  // namespace

const char* JournalSocket()
{
    const char* socket = std::getenv("TARVEL_JOURNAL_SOCKET");
    return socket ? socket : kJournalSocket;
}

std::vector<JournalField> JournalFields(const JsonObject& record)
{
    std::vector<JournalField> fields = {
        {"MESSAGE", Message(record)}, {"MESSAGE_ID", kJobMessageId}, {"PRIORITY", Priority(Value(record, "result"))}};
    if (const std::string program = Value(record, "program"); !program.empty())
        fields.push_back({"SYSLOG_IDENTIFIER", program});
    for (const char* key : kRecordKeys)
        if (std::string value = Value(record, key); !value.empty()) {
            // "sha256" becomes TARVEL_SHA256: the journal takes only capitals, digits and
            // underscores in a field's name.
            std::string name = std::string("TARVEL_") + key;
            std::transform(name.begin(), name.end(), name.begin(), [](char c) { return char(std::toupper(c)); });
            fields.push_back({std::move(name), std::move(value)});
        }
    return fields;
}

std::string JournalFieldsText(const std::vector<JournalField>& fields)
{
    std::string text;
    for (const JournalField& field : fields) {
        if (IsText(field.value)) {
            text += field.name + "=" + field.value + "\n";
            continue;
        }
        // The form for values that are not plain text: the name alone on its line, the length as
        // 64 bits with the lowest byte first, then the bytes as they are. A value of 300 bytes has
        // the length bytes 2C 01 and six zeros, on a host of either byte order.
        text += field.name + "\n";
        uint64_t length = field.value.size();
        for (int i = 0; i < 8; ++i, length >>= 8)
            text += char(length & 0xFF);
        text += field.value + "\n";
    }
    return text;
}

std::string ExportEntry(const JsonObject& record)
{
    // The entry needs its time, so a record whose time cannot be read gives empty text.
    const std::optional<long long> time = Microseconds(Value(record, "time"));
    if (!time)
        return {};
    // The fields' text already ends its last line; the newline added here makes the blank line
    // that separates entries in the export format.
    return "__REALTIME_TIMESTAMP=" + std::to_string(*time) + "\n" + JournalFieldsText(JournalFields(record)) + "\n";
}

bool SendToJournal(const JsonObject& record, const char* socket)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing null byte, hence `>=`; this check is what keeps the
    // strcpy below within sun_path.
    if (*socket == '\0' || std::strlen(socket) >= sizeof address.sun_path)
        return false;
    std::strcpy(address.sun_path, socket);
    const Descriptor out(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!out.valid())
        return false;
    const std::string text = JournalFieldsText(JournalFields(record));
    if (::sendto(out.get(), text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
            sizeof address)
        >= 0)
        return true;
    // Only an entry too long for a datagram gets the second way; with any other error, such as no
    // socket at that path, a memfd would fare no better.
    return errno == EMSGSIZE && SendAsMemfd(out.get(), address, text);
}
