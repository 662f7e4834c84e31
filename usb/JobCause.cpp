// SPDX-License-Identifier: Apache-2.0
#include "usb/JobCause.h"

#include "files/History.h"
#include "usb/FrameReadBack.h"
#include "usb/UpdateTexts.h"
#include "usb/UsbFailure.h"

#include <cctype>
#include <csignal>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

std::string FailureCause(const char* message, const std::string& why)
{
    std::string head = Tr(message);
    head.erase(head.find_last_not_of(' ') + 1);
    return Format(Tr(kCauseAndWhy), head.c_str(), why.c_str());
}

namespace {

// Every text a kept cause is made of, each a whole cause or a piece of one; a placeholder's piece
// is read as a cause again. The join of a message and its reason comes last: it has no words of
// its own.
constexpr const char* kCauseTexts[] = {
    kErrorOpeningDevice,
    kErrorSetConfiguration,
    kErrorWriting,
    kErrorReading,
    kCloseDeviceFailed,
    kFrameCloseFailed,
    kIncompleteUpdate,
    kUdevRuleHint,
    kBusyReason,
    kPermissionDenied,
    kBusy,
    kSplicerGone,
    kSentShortInBlock,
    kTookShortOfHeader,
    kTookShortOfEndBlock,
    kTookShortOfBlock,
    kEveryAttemptFailed,
    kStoppedWaiting,
    kStoppedBy,
    kStoppedInWindow,
    kStoppedOnBus,
    kWindowClosed,
    kFrameNotChosen,
    kEndedBySignal,
    kExitStatus,
    kCauseAndWhy,
};

std::string_view WithoutBlanks(std::string_view text)
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A printf format as its literal texts and placeholders: 's' for %s, 'd' for any whole number,
// each with the place of its argument ("%2$s" the second's).
struct FormatPart {
    std::string literal;
    char placeholder = 0;
    size_t argument = 0;
};

std::vector<FormatPart> PartsOf(std::string_view format)
{
    std::vector<FormatPart> parts(1);
    size_t next = 0;
    for (size_t at = 0; at < format.size(); ++at) {
        if (format[at] != '%') {
            parts.back().literal += format[at];
            continue;
        }
        if (at + 1 < format.size() && format[at + 1] == '%') {
            parts.back().literal += '%';
            ++at;
            continue;
        }
        size_t argument = next++;
        size_t digits = at + 1;
        while (digits < format.size() && std::isdigit(static_cast<unsigned char>(format[digits])))
            ++digits;
        if (digits < format.size() && format[digits] == '$' && digits > at + 1) {
            argument = std::stoul(std::string(format.substr(at + 1, digits - at - 1))) - 1;
            at = digits;
        }
        while (at + 1 < format.size() && !std::isalpha(static_cast<unsigned char>(format[at + 1])))
            ++at;
        while (at + 1 < format.size() && (format[at + 1] == 'l' || format[at + 1] == 'z'))
            ++at;
        parts.push_back({{}, ++at < format.size() && format[at] == 's' ? 's' : 'd', argument});
        parts.push_back({});
    }
    return parts;
}

// Whether `text` is the format of `parts` filled in; `pieces` then holds what fills each
// placeholder, in order.
bool Fills(const std::vector<FormatPart>& parts, size_t part, std::string_view text, std::vector<std::string>& pieces)
{
    if (part == parts.size())
        return text.empty();
    const FormatPart& here = parts[part];
    if (!here.placeholder)
        return text.starts_with(here.literal) && Fills(parts, part + 1, text.substr(here.literal.size()), pieces);
    // The placeholder takes the first `length` bytes, if the rest of the text matches then.
    const auto takes = [&](size_t length) {
        pieces.emplace_back(text.substr(0, length));
        if (Fills(parts, part + 1, text.substr(length), pieces))
            return true;
        pieces.pop_back();
        return false;
    };
    if (here.placeholder == 'd') {
        size_t end = text.starts_with('-') ? 1 : 0;
        const size_t digits = end;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        return end > digits && takes(end);
    }
    // A text takes as little as lets the rest match: up to a place of the literal that follows.
    const std::string& next = parts[part + 1].literal;
    for (size_t last = 1; last <= text.size(); ++last) {
        if (!next.empty()) {
            last = text.find(next, last);
            if (last == std::string_view::npos)
                return false;
        }
        if (takes(last))
            return true;
    }
    return false;
}

// `format` (placeholders in order or numbered, "%2$s") with `pieces` in their places.
std::string Filled(std::string_view format, const std::vector<std::string>& pieces)
{
    std::string text;
    for (const FormatPart& part : PartsOf(format))
        text += part.placeholder ? (part.argument < pieces.size() ? pieces[part.argument] : std::string())
                                 : part.literal;
    return text;
}

std::optional<std::string> SaidAnew(std::string_view kept);

// Each of kCauseTexts as a record keeps it, read once.
const std::vector<std::vector<FormatPart>>& KeptForms()
{
    static const std::vector<std::vector<FormatPart>> forms = [] {
        std::vector<std::vector<FormatPart>> read;
        for (const char* format : kCauseTexts)
            read.push_back(PartsOf(WithoutBlanks(format)));
        return read;
    }();
    return forms;
}

// The cause as one of Tarvel's texts filled in, its pieces said anew where they can be.
std::optional<std::string> AsTarvelText(std::string_view kept)
{
    for (size_t text = 0; text < std::size(kCauseTexts); ++text) {
        const char* format = kCauseTexts[text];
        const std::vector<FormatPart>& parts = KeptForms()[text];
        std::vector<std::string> pieces;
        if (!Fills(parts, 0, kept, pieces))
            continue;
        // The join has no words of its own: it says something anew only when both its pieces do.
        const bool wordless = format == kCauseAndWhy;
        size_t piece = 0;
        bool allSaid = true;
        for (const FormatPart& part : parts) {
            if (part.placeholder != 's') {
                piece += part.placeholder ? 1 : 0;
                continue;
            }
            std::optional<std::string> said = SaidAnew(pieces[piece]);
            allSaid = allSaid && said;
            if (said)
                pieces[piece] = std::move(*said);
            ++piece;
        }
        if (wordless && !allSaid)
            continue;
        return Filled(WithoutBlanks(Tr(format)), pieces);
    }
    return std::nullopt;
}

// The cause as the system's description of an error number or a signal.
std::optional<std::string> AsSystemText(std::string_view kept)
{
    for (int error = 1; error < 256; ++error)
        if (const char* text = ::strerrordesc_np(error); text && kept == text)
            return ErrorText(error);
    for (int signal = 1; signal < NSIG; ++signal)
        if (const char* text = ::sigdescr_np(signal); text && kept == text)
            return SignalDescription(signal);
    return std::nullopt;
}

std::optional<std::string> SaidAnew(std::string_view kept)
{
    if (std::optional<std::string> said = AsTarvelText(kept))
        return said;
    return AsSystemText(kept);
}

}  // namespace

std::string CauseText(std::string_view kept)
{
    return kept.empty() ? std::string() : SaidAnew(kept).value_or(std::string(kept));
}
