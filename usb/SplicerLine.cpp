// SPDX-License-Identifier: Apache-2.0
#include "usb/SplicerLine.h"

#include "files/History.h"
#include "formats/Catalogue.h"
#include "usb/JobCause.h"
#include "usb/UsbFailure.h"
#include "usb/UsbLink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

using ull = unsigned long long;

// The transfer that follows `completed` ones: an update's header (its first transfer), a data
// block counted from 1, or the end block after all `blocks`; a read-back has data blocks only.
struct NextTransfer {
    enum Kind { Header, Block, EndBlock } kind;
    // For EndBlock this is one past the last block, and for Header 0; neither is meant to be
    // shown.
    uint64_t block;  // Block: from 1
};

NextTransfer TransferAfter(uint64_t completed, uint64_t blocks, bool isUpdate)
{
    if (isUpdate && completed == 0)
        return {NextTransfer::Header, 0};
    // An update's count includes the header, so the two cancel out: with 16384 blocks, 1 completed
    // leads to block 1, 16384 to block 16384, and 16385 to the end block. A read-back has no
    // header, so 0 completed leads to block 1.
    const uint64_t block = isUpdate ? completed : completed + 1;
    return {block > blocks ? NextTransfer::EndBlock : NextTransfer::Block, block};
}

// "block 1998 of 16384 (12 %)", or where in the stream a transfer that is no data block stood.
std::string Place(uint64_t completed, uint64_t blocks, bool isUpdate)
{
    const NextTransfer next = TransferAfter(completed, blocks, isUpdate);
    switch (next.kind) {
    case NextTransfer::Header:
        // TRANSLATORS: where a transfer stood; it goes into "Failed %s: %s." and "Stopped %s by %s".
        return Format(Tr("at the header, before block 1 of %llu"), ull{blocks});
    case NextTransfer::EndBlock:
        return Format(Tr("at the end block, after all %llu blocks"), ull{blocks});
    case NextTransfer::Block:
        break;
    }
    // The share that was finished before this block, rounded down: for block 1998 of 16384, 1997 *
    // 100 / 16384 is 12. The block under way is not counted, so block 1 shows 0 % and 100 % is not
    // reached here.
    const uint64_t percent = blocks ? (next.block - 1) * 100 / blocks : 0;
    return Format(Tr("at block %llu of %llu (%llu %%)"), ull{next.block}, ull{blocks}, ull{percent});
}

// The line, then what the retries that made its transfers good say.
std::string WithRetries(std::string line, uint64_t retries)
{
    if (!retries)
        return line;
    // TRANSLATORS: an outcome line ("Done: ...") and then "1200 retries: check the cable and hub".
    return Format(Tr("%s, %s"), line.c_str(), RetriesText(retries).c_str());
}

// The chosen splicer while it is there, otherwise the first found; null when there is none.
const ListedSplicer* FoundInUse(const std::vector<ListedSplicer>& found, const std::optional<SplicerChoice>& chosen)
{
    // A choice that matches nothing gives null and does not fall back to the first splicer, so a
    // user who named one is never moved to another. If several match, the first in the list is
    // taken. The pointer leads into `found` and is valid as long as that list is unchanged.
    const auto used = chosen ? std::find_if(found.begin(), found.end(),
                          [&](const ListedSplicer& splicer) { return Chooses(*chosen, splicer); })
                             : found.begin();
    return used == found.end() ? nullptr : &*used;
}

}  // namespace

std::optional<SplicerIdentity> SplicerInUse(
    const std::vector<ListedSplicer>& found, const std::optional<SplicerChoice>& chosen)
{
    const ListedSplicer* used = FoundInUse(found, chosen);
    // The identity is copied out, so the result may outlive the list.
    return used ? std::optional<SplicerIdentity>(*used) : std::nullopt;
}

std::string IdleLine(const std::vector<ListedSplicer>& found, const std::optional<SplicerChoice>& chosen)
{
    const ListedSplicer* used = FoundInUse(found, chosen);
    // The missing choice is tested before the empty list: with a choice made, the line names what
    // is awaited even when no splicer at all is connected.
    if (chosen && !used)
        return Format(Tr("Splicer %s is not connected"), ChoiceName(*chosen).c_str());
    if (!used)
        return Format(
            Tr("No splicer connected: plug one in (lsusb shows it as %04x:%04x)"), kSplicerVendorId, kSplicerProductId);
    const std::string address = SplicerName(*used);
    const bool ready = used->access == SplicerAccess::Ok;
    // With a choice made, or a single splicer, there is nothing to explain about which one is
    // used, so the count and the menu hint are left out.
    if (chosen || found.size() == 1)
        return ready ? Format(Tr("Splicer %s ready"), address.c_str())
                     : Format(Tr("Splicer %s: %s"), address.c_str(), AccessText(*used).c_str());
    return ready
        ? Format(Tr("%zu splicers: %s is used (the Splicer menu chooses another)"), found.size(), address.c_str())
        : Format(Tr("%zu splicers: %s is used: %s (the Splicer menu chooses another)"), found.size(), address.c_str(),
            AccessText(*used).c_str());
}

std::string SizeText(uint64_t bytes)
{
    // The limits are exact powers: 1023 stays in bytes, 1048575 is cut to 1023 KiB, and 1048576 is
    // the first to read 1.0 MiB. From there one decimal is kept, so 1572864 is 1.5 MiB.
    if (bytes < 1024)
        return Format(Tr("%llu bytes"), ull{bytes});
    if (bytes < 1024 * 1024)
        // Whole KiB, cut as the status text's "file size is N Kbyte" cuts them, so that both agree.
        return Format(Tr("%llu KiB"), ull{bytes / 1024});
    return Format(Tr("%.1f MiB"), double(bytes) / (1024.0 * 1024.0));
}

// The unrounded value picks the format: 9.4 gives "9.4 s" and 40.3 gives "40 s", while 9.96 is
// still below 10 and gives "10.0 s".
std::string SecondsText(double seconds) { return Format(seconds < 10 ? Tr("%.1f s") : Tr("%.0f s"), seconds); }

// The digest is shortened to its first 12 digits for reading; the record keeps it whole. An empty
// digest is accepted too, as substr from 0 does not throw on it.
std::string UpdateDoneLine(const SplicerIdentity& splicer, uint8_t mode, uint64_t bytes, uint64_t blocks,
    double seconds, const std::string& sha256, uint64_t retries)
{
    // TRANSLATORS: "Done: program update, 1.0 MiB (16384 blocks, sha256 a5d3f1e1cbfe) to 001:002 in 40 s".
    return WithRetries(Format(Tr("Done: %s, %s (%llu blocks, sha256 %s) to %s in %s"),
                           JobTitle(kUpdateJob, mode).c_str(), SizeText(bytes).c_str(), ull{blocks},
                           sha256.substr(0, 12).c_str(), SplicerName(splicer).c_str(), SecondsText(seconds).c_str()),
        retries);
}

std::string FrameReadLine(
    const SplicerIdentity& splicer, uint64_t bytes, double seconds, const std::string& savedTo, uint64_t retries)
{
    const std::string size = SizeText(bytes);
    const std::string name = SplicerName(splicer);
    const std::string time = SecondsText(seconds);
    // Two whole sentences instead of one with a part added, so that a translator can order each
    // freely.
    if (savedTo.empty())
        return WithRetries(
            Format(Tr("Read %s from %s in %s, not saved"), size.c_str(), name.c_str(), time.c_str()), retries);
    return WithRetries(
        Format(Tr("Read %s from %s in %s, saved to %s"), size.c_str(), name.c_str(), time.c_str(), savedTo.c_str()),
        retries);
}

namespace {

// The failures that say nothing about where the transfer stood: the same whenever they come.
std::optional<std::string> AccessFailureLine(const SplicerIdentity& splicer, int libusbResult)
{
    // Results are negative errno values here. The byte count of a short transfer is not negative,
    // so it matches neither test and the caller goes on to its own wording.
    if (libusbResult == -EACCES || libusbResult == -EPERM)
        return Format(Tr("Failed: no permission on %s: %s"), SplicerName(splicer).c_str(), Tr(kUdevRuleHint));
    if (libusbResult == -EBUSY)
        return Format(Tr("Failed: splicer %s is busy: %s"), SplicerName(splicer).c_str(), Tr(kBusyReason));
    return std::nullopt;
}

}  // namespace

std::string FailureReason(int libusbResult)
{
    const std::string cause = FailureCauseLine(libusbResult);
    // ErrorText is given the positive errno, hence the sign change; it serves as the fallback for
    // codes that have no advice of their own.
    return cause.empty() ? ErrorText(-libusbResult) : cause;
}

std::string ConfigurationFailedLine(const SplicerIdentity& splicer, int libusbResult)
{
    if (const std::optional<std::string> access = AccessFailureLine(splicer, libusbResult))
        return *access;
    return Format(Tr("Failed: splicer %s refused its configuration: %s"), SplicerName(splicer).c_str(),
        FailureReason(libusbResult).c_str());
}

std::string ClaimRefusedLine(const SplicerIdentity& splicer, int libusbResult)
{
    if (std::optional<std::string> access = AccessFailureLine(splicer, libusbResult))
        return std::move(*access);
    // A result that is not about access gets the same sentence as a refused configuration.
    return ConfigurationFailedLine(splicer, libusbResult);
}

std::string TransferFailureCause(const TransferOutcome& outcome, uint64_t blocks, bool isUpdate)
{
    // This may be empty, which tells a front end that there is nothing the user can act on.
    // TransferFailureReason is the variant that always finds words.
    if (!outcome.cameShort())
        return FailureCauseLine(outcome.libusbResult);
    // When a transfer came short, libusbResult holds the bytes it moved and not an error code. The
    // short transfer is not in `completed`, so the one after that count is the one to name: an
    // update with 5 completed has its header and blocks 1 to 4 behind it and fell short in block
    // 5.
    const int moved = outcome.libusbResult;
    const NextTransfer next = TransferAfter(outcome.completed, blocks, isUpdate);
    // Handled before the switch because the direction is reversed: here the splicer sent too
    // little, while in an update it took too little.
    if (!isUpdate)
        return Format(Tr(kSentShortInBlock), moved, outcome.asked, ull{next.block});
    switch (next.kind) {
    case NextTransfer::Header:
        return Format(Tr(kTookShortOfHeader), moved, outcome.asked);
    case NextTransfer::EndBlock:
        return Format(Tr(kTookShortOfEndBlock), moved, outcome.asked);
    case NextTransfer::Block:
        break;
    }
    return Format(Tr(kTookShortOfBlock), moved, outcome.asked, ull{next.block});
}

std::string TransferFailureReason(const TransferOutcome& outcome, uint64_t blocks, bool isUpdate)
{
    const std::string cause = TransferFailureCause(outcome, blocks, isUpdate);
    // A short transfer has its cause already, so what reaches ErrorText is a negative error code.
    return cause.empty() ? Format(Tr(kEveryAttemptFailed), ErrorText(-outcome.libusbResult).c_str()) : cause;
}

std::string TransferFailedLine(
    const SplicerIdentity& splicer, const TransferOutcome& outcome, uint64_t blocks, bool isUpdate)
{
    const int libusbResult = outcome.libusbResult;
    const uint64_t completed = outcome.completed;
    // Permission and busy failures come first and return without a place, since they read the same
    // wherever the transfer stood.
    if (const std::optional<std::string> access = AccessFailureLine(splicer, libusbResult))
        return *access;
    const std::string cause = TransferFailureReason(outcome, blocks, isUpdate);
    std::string line = Format(Tr("Failed %s: %s."), Place(completed, blocks, isUpdate).c_str(), cause.c_str());
    // Once the header is through, the splicer has begun an update and the user must run it again.
    // Before that, and in a read-back, nothing on it was changed, so the line ends with the cause.
    // After -ENODEV it has to be reconnected first.
    if (isUpdate && completed > 0)
        line += libusbResult == -ENODEV ? Tr(" It holds an incomplete update: reconnect it and run the update again.")
                                        : Tr(" It holds an incomplete update: run the update again.");
    return line;
}

std::string StoppedLine(const std::string& signalName, uint64_t completed, uint64_t blocks, bool isUpdate)
{
    const std::string place = Place(completed, blocks, isUpdate);
    // With 1998 completed of 16384 this reads "Stopped at block 1998 of 16384 (12 %) by ...",
    // followed by the warning. With 0 completed no transfer had succeeded, so there is no
    // incomplete update to warn of.
    if (isUpdate && completed > 0)
        return Format(
            Tr("Stopped %s by %s: the splicer holds an incomplete update"), place.c_str(), signalName.c_str());
    return Format(Tr("Stopped %s by %s"), place.c_str(), signalName.c_str());
}

std::string StoppedHereLine(const SplicerIdentity& splicer, uint64_t completed, uint64_t blocks, bool isUpdate)
{
    const std::string place = Place(completed, blocks, isUpdate);
    // Three cases, each with its own consequence: a read-back leaves the splicer as it was and
    // loses the frame, an update stopped at its header has sent nothing, and a later stop leaves
    // an incomplete update on the splicer named.
    if (!isUpdate)
        return Format(Tr("Stopped %s: nothing was saved"), place.c_str());
    if (completed == 0)
        return Format(Tr("Stopped %s: nothing was sent to %s"), place.c_str(), SplicerName(splicer).c_str());
    return Format(Tr("Stopped %s: %s holds an incomplete update"), place.c_str(), SplicerName(splicer).c_str());
}

std::string TransferUnderWay(uint64_t completed, uint64_t blocks, bool isUpdate)
{
    const NextTransfer next = TransferAfter(completed, blocks, isUpdate);
    if (next.kind == NextTransfer::Header)
        return Tr("the header");
    // A read-back with all its blocks in also gets EndBlock from TransferAfter, though it has no
    // such transfer. The isUpdate test sends it on to the block text, where the min turns block
    // 16385 of 16384 back into 16384.
    if (next.kind == NextTransfer::EndBlock && isUpdate)
        return Tr("the end block");
    // TRANSLATORS: what the splicer has not answered yet, in "waiting for the splicer to answer %s".
    return Format(Tr("block %llu of %llu"), ull{std::min(next.block, blocks)}, ull{blocks});
}
