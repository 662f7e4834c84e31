// SPDX-License-Identifier: Apache-2.0
#include "usb/SplicerIdentity.h"

#include "formats/Catalogue.h"
#include "formats/Utf8.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

// A USB string descriptor holds at most 126 UTF-16 units, which the kernel writes as at most 378
// bytes of UTF-8: anything longer is not a serial the kernel read.
constexpr size_t kLongestSerial = 378;

// The serial file's text without the kernel's line feed; nullopt where there is none. open(2) and
// read(2) themselves: the test splicers answer them as the kernel would.
std::optional<std::string> ReadSerial(const std::string& path)
{
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return std::nullopt;
    // Room for the longest serial, its line feed and one byte more, 380 in all; the loop below
    // stops once this is full, however long the file is.
    std::string text(kLongestSerial + 2, '\0');
    size_t length = 0;
    // read may return less than asked, so each pass appends at `length` until end of file (0) or a
    // full buffer. An interrupted call is repeated at the same place; another error drops what
    // came before it, so a half-read serial is never returned.
    for (ssize_t got; length < text.size() && (got = ::read(file, text.data() + length, text.size() - length)) != 0;) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ::close(file);
            return std::nullopt;
        }
        length += size_t(got);
    }
    ::close(file);
    // The cut to 379 bytes keeps the line feed that follows a serial of full length, so that it
    // can be dropped next.
    text.resize(std::min(length, kLongestSerial + 1));
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (text.size() > kLongestSerial)
        text.resize(kLongestSerial);
    return text;
}

}  // namespace

std::string DeviceLinkPath(DeviceAddress address)
{
    constexpr int kUsbDeviceMajor = 189;
    // The kernel gives each bus 128 minors, and both numbers count from 1: 001:003 is 0 * 128 + 2,
    // so 189:2, and 002:005 is 128 + 4, so 189:132.
    const int minor = (address.bus - 1) * 128 + (address.device - 1);
    return "/sys/dev/char/" + std::to_string(kUsbDeviceMajor) + ":" + std::to_string(minor);
}

std::string LinkTarget(const std::string& path)
{
    std::string target(PATH_MAX, '\0');
    // readlink writes no terminating NUL, so the length it returns must size the text; on failure
    // it is -1 and the text becomes empty.
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    target.resize(length > 0 ? size_t(length) : 0);
    return target;
}

SplicerIdentity IdentityOf(DeviceAddress address)
{
    SplicerIdentity splicer{address, {}, {}};
    const std::string link = DeviceLinkPath(address);
    // Where the target is empty or has no slash, rfind gives npos, and npos + 1 wraps to 0: substr
    // then takes the whole text and does not throw.
    const std::string folder = LinkTarget(link);
    // A device's folder is named BUS-PORT[.PORT...]; a root hub's "usbN" is no port.
    const std::string name = folder.substr(folder.rfind('/') + 1);
    // A colon marks an interface's folder, such as "1-1.4:1.0", which is no port either.
    if (name.find('-') != std::string::npos && name.find(':') == std::string::npos)
        splicer.port = name;
    if (!splicer.port.empty())
        splicer.serial = ReadSerial(link + "/serial");
    return splicer;
}

std::string ShownSerial(std::string_view serial) { return ShownBytes(serial, true); }

std::string SplicerName(const SplicerIdentity& splicer)
{
    const std::string address = AddressText(splicer.address);
    return splicer.serial ? ShownSerial(*splicer.serial) + " (" + address + ")" : address;
}

std::optional<SplicerChoice> ParseSplicerChoice(std::string_view text)
{
    // A bare "serial=" or "port=" fails the length test and goes on to the address parser.
    for (const auto& [prefix, by] :
        {std::pair{"serial=", SplicerChoice::By::Serial}, {"port=", SplicerChoice::By::Port}})
        if (text.starts_with(prefix) && text.size() > std::string_view(prefix).size())
            return SplicerChoice{by, {}, std::string(text.substr(std::string_view(prefix).size()))};
    if (const std::optional<DeviceAddress> address = ParseDeviceAddress(text))
        return SplicerChoice{SplicerChoice::By::Address, *address, {}};
    return std::nullopt;
}

std::string ChoiceName(const SplicerChoice& choice)
{
    switch (choice.by) {
    case SplicerChoice::By::Serial:
        return Format(Tr("serial %s"), choice.text.c_str());
    case SplicerChoice::By::Port:
        return Format(Tr("port %s"), ShownSerial(choice.text).c_str());
    case SplicerChoice::By::Address:
        break;
    }
    return AddressText(choice.address);
}

bool Chooses(const SplicerChoice& choice, const SplicerIdentity& splicer)
{
    switch (choice.by) {
    case SplicerChoice::By::Serial:
        // Either form matches: for a serial with the byte FF, that raw byte or the four typed
        // characters \xFF. A splicer without a serial never matches.
        return splicer.serial && (*splicer.serial == choice.text || ShownSerial(*splicer.serial) == choice.text);
    case SplicerChoice::By::Port:
        // An empty port means unknown, so it must not match even an empty text.
        return !splicer.port.empty() && splicer.port == choice.text;
    case SplicerChoice::By::Address:
        break;
    }
    return splicer.address == choice.address;
}

ChoiceFound FindChosen(const SplicerChoice& choice, const std::vector<SplicerIdentity>& splicers)
{
    ChoiceFound found;
    for (const SplicerIdentity& splicer : splicers)
        if (Chooses(choice, splicer))
            found.matches.push_back(splicer);
    found.status = found.matches.empty() ? ChoiceFound::Status::Absent
        : found.matches.size() == 1      ? ChoiceFound::Status::Found
                                         : ChoiceFound::Status::Ambiguous;
    return found;
}

std::string ChoiceFailure(const SplicerChoice& choice, const ChoiceFound& found)
{
    // A Found result would get the "no splicer" sentence too, so callers check the status first.
    if (found.status != ChoiceFound::Status::Ambiguous)
        return Format(Tr("no splicer with %s is connected"), ChoiceName(choice).c_str());
    std::string ports;
    for (const SplicerIdentity& splicer : found.matches)
        ports += (ports.empty() ? "" : ", ") + (splicer.port.empty() ? AddressText(splicer.address) : splicer.port);
    return Format(Tr("%s is shared by more than one splicer, at ports %s"), ChoiceName(choice).c_str(), ports.c_str());
}
