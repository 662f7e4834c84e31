// tarvel-cli: the dialog's tools for scripts and terminals, on the same code.
// Exit status: 0 done, 1 device or transfer failure, 2 usage or input error, 130 interrupted.

#include "cli/ProgressLine.h"
#include "dialog/FileIo.h"
#include "tools/BmpImage.h"
#include "tools/CodePage936.h"
#include "tools/FirmwareImage.h"
#include "tools/FrameFile.h"
#include "tools/FrameFormat.h"
#include "tools/FrameReadBack.h"
#include "update/UpdateStream.h"
#include "update/UpdateTexts.h"
#include "usb/UsbFailure.h"
#include "usb/UsbLink.h"

#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>
#include <QString>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

enum ExitStatus { kDone = 0, kDeviceFailure = 1, kUsageError = 2, kInterrupted = 130 };

constexpr char kUsage[]
    = "Usage: tarvel-cli COMMAND [ARGUMENTS]\n"
      "\n"
      "  update [--mode 0|1|2|3|program|firmware] FILE   send FILE to the splicer (default mode 1, program)\n"
      "  read-frame OUT.bin                                 read the splicer's 640x480 frame into OUT.bin\n"
      "  convert-bmp IN.bmp [--raw OUT.bin] [--text OUT.txt]\n"
      "                                                     24-bit BMP to packed 6-bit pixels\n"
      "  frame-to-bmp IN.bin OUT.bmp                        frame file to a 24-bit grey BMP\n"
      "  view-frame IN.bin OUT.png [--packed]               the viewer's picture of a frame as a PNG\n"
      "  prepare-firmware IN.rbf [--label TEXT] --text OUT.txt --image OUT.bin\n"
      "                                                     FPGA .rbf to a bit-reversed firmware image\n"
      "\n"
      "  tarvel-cli --help | --version;  tarvel-cli COMMAND --help\n"
      "Exit status: 0 done, 1 device or transfer failure, 2 usage or input error, 130 interrupted.\n";

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int)
{
    g_interrupted = 1;
    std::signal(SIGINT, SIG_DFL);  // a second Ctrl-C ends the process at once
}

// Thrown from a transfer's progress callback to stop between two transfers.
struct Interrupted { };

void ThrowIfInterrupted()
{
    if (g_interrupted)
        throw Interrupted{};
}

int Fail(int status, const std::string& message)
{
    std::fprintf(stderr, "tarvel-cli: %s\n", message.c_str());
    return status;
}

int Fail(int status, const char* message) { return Fail(status, std::string(message)); }
int Fail(int status, const QString& message) { return Fail(status, message.toStdString()); }

// A status text as the dialog shows it: each "\r" a line break.
void Say(const std::string& text)
{
    std::string shown = text;
    for (char& c : shown)
        if (c == '\r')
            c = '\n';
    std::fprintf(stderr, "%s\n", shown.c_str());
}

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // "--mode" -> "1"; flags map to ""
};

// Parses `--name value` options (those in `valued`), `--name` flags (those in `flags`) and
// positional arguments. Returns nullopt with a message for anything else.
std::optional<Arguments> Parse(const std::vector<std::string>& words, const std::vector<std::string>& valued,
    const std::vector<std::string>& flags, std::string& error)
{
    Arguments arguments;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const bool isValued = std::find(valued.begin(), valued.end(), word) != valued.end();
        const bool isFlag = std::find(flags.begin(), flags.end(), word) != flags.end();
        if (isValued) {
            if (i + 1 >= words.size()) {
                error = word + " needs a value";
                return std::nullopt;
            }
            arguments.options[word] = words[++i];
        } else if (isFlag) {
            arguments.options[word] = "";
        } else if (word.size() > 1 && word[0] == '-') {
            error = "unknown option " + word;
            return std::nullopt;
        } else {
            arguments.positional.push_back(word);
        }
    }
    return arguments;
}

QString Path(const std::string& path) { return QString::fromLocal8Bit(path.c_str()); }

// The bytes of an input file, or nullopt with its failure reported and the status set.
std::optional<std::vector<uint8_t>> Input(FileResult file, int& status)
{
    if (!file.error.isEmpty()) {
        status = Fail(kUsageError, file.error);
        return std::nullopt;
    }
    return std::move(file.bytes);
}

// Any output SaveWholeFile takes: bytes, a text, or pieces from a producer.
template <typename Output> int Save(const std::string& path, const Output& output)
{
    const QString error = SaveWholeFile(Path(path), output).error;
    return error.isEmpty() ? kDone : Fail(kUsageError, error);
}

// The device failure's message, with the cause on a line of its own when the user can fix it.
int DeviceFailure(const std::string& message, int libusbResult)
{
    const std::string cause = FailureCauseLine(libusbResult);
    return Fail(kDeviceFailure, cause.empty() ? message : message + "\n" + cause);
}

bool ProgressWanted() { return ::isatty(STDERR_FILENO) == 1; }

int Update(const Arguments& arguments)
{
    static const std::map<std::string, uint8_t> modes
        = {{"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {"program", 1}, {"firmware", 2}};
    if (arguments.positional.size() != 1)
        return Fail(kUsageError, "update takes one FILE");
    uint8_t mode = 1;
    if (const auto option = arguments.options.find("--mode"); option != arguments.options.end()) {
        const auto known = modes.find(option->second);
        if (known == modes.end())
            return Fail(kUsageError, "unknown mode '" + option->second + "': use 0, 1, 2, 3, program or firmware");
        mode = known->second;
    }
    const std::string& path = arguments.positional[0];
    int status = kDone;
    // The header counts blocks in 32 bits; a longer file would be announced wrongly.
    const std::optional<std::vector<uint8_t>> data = Input(ReadWholeFile(Path(path), UINT32_MAX), status);
    if (!data)
        return status;
    if (data->empty())
        return Fail(kUsageError, "\"" + path + "\" is empty: nothing was sent.");

    if (!OpenSplicer())
        return Fail(kDeviceFailure, kErrorOpeningDevice);
    Say(kSuccessOpeningDevice);
    Say(path);
    ConfigureSplicer();
    ClaimSplicer();
    const uint32_t length = static_cast<uint32_t>(data->size());
    const uint32_t count = UpdateBlockCount(length);
    Say(FileSizeText(length));
    Say(BlockCountText(count));

    ProgressLine progress(count, kBlockSize, ProgressWanted());
    UpdateNotifications notifications;
    notifications.headerSent = ThrowIfInterrupted;
    notifications.blockSent = [&](uint32_t) {
        progress.Advance();
        ThrowIfInterrupted();
    };
    bool sent = false;
    int failedResult = 0;
    try {
        sent = SendUpdateStream(g_pUsbDev, mode, *data, notifications, &failedResult);
    } catch (const Interrupted&) {
        progress.Finish();
        CloseDevice();
        return Fail(kInterrupted, "interrupted: the splicer did not get the whole update; the device is closed");
    }
    if (sent)
        progress.Advance();  // the final transfer carries the last block
    progress.Finish();
    if (!sent) {
        CloseDevice();
        return DeviceFailure(kErrorWriting, failedResult);
    }
    Say(TotalText(length));
    Say(kTransmissionComplete);
    if (CloseDevice() != 0)
        return Fail(kDeviceFailure, kCloseDeviceFailed);
    Say(kCloseDeviceSuccess);
    return kDone;
}

int ReadFrameCommand(const Arguments& arguments)
{
    if (arguments.positional.size() != 1)
        return Fail(kUsageError, "read-frame takes one OUT.bin");
    if (!OpenSplicer())
        return Fail(kDeviceFailure, kErrorOpeningDevice);
    Say(kFrameDeviceOpened);
    if (const int configured = ConfigureSplicer(); configured < 0) {
        CloseDevice();
        return DeviceFailure(kErrorSetConfiguration, configured);
    }
    ClaimSplicer();
    std::vector<uint8_t> frame(kFrameBytes);
    ProgressLine progress(kFrameBlocks, kFrameBlockBytes, ProgressWanted());
    bool complete = false;
    int failedResult = 0;
    try {
        complete = ReadFrame(
            g_pUsbDev, std::span<uint8_t, kFrameBytes>(frame),
            [&] {
                progress.Advance();
                ThrowIfInterrupted();
            },
            &failedResult);
    } catch (const Interrupted&) {
        progress.Finish();
        CloseDevice();
        return Fail(kInterrupted, "interrupted: nothing was saved; the device is closed");
    }
    progress.Finish();
    const bool closed = CloseDevice() == 0;
    // A script must not take a partly read frame for a picture: nothing is saved then.
    if (!complete)
        return DeviceFailure(std::string(kErrorReading) + "(nothing was saved)", failedResult);
    Say(closed ? kFrameCloseSuccess : kFrameCloseFailed);
    if (const int status = Save(arguments.positional[0], frame); status != kDone)
        return status;
    Say(std::string(kFrameDeviceOpened) + "\r" + arguments.positional[0]);
    return closed ? kDone : kDeviceFailure;
}

int FrameToBmpCommand(const Arguments& arguments)
{
    if (arguments.positional.size() != 2)
        return Fail(kUsageError, "frame-to-bmp takes IN.bin and OUT.bmp");
    int status = kDone;
    const std::optional<std::vector<uint8_t>> frame = Input(ReadFrameFile(Path(arguments.positional[0])), status);
    if (!frame)
        return status;
    return Save(arguments.positional[1], FrameToBmp(*frame));
}

int ViewFrameCommand(const Arguments& arguments)
{
    if (arguments.positional.size() != 2)
        return Fail(kUsageError, "view-frame takes IN.bin and OUT.png");
    int status = kDone;
    const std::optional<std::vector<uint8_t>> frame = Input(ReadFrameFile(Path(arguments.positional[0])), status);
    if (!frame)
        return status;
    const bool packed = arguments.options.count("--packed") != 0;
    const FramePicture picture = packed ? RenderPackedFrame(*frame) : RenderGrayFrame(*frame);
    const QImage image(reinterpret_cast<const uchar*>(picture.pixels.data()), kFrameWidth, kFrameHeight,
        kFrameWidth * 4, QImage::Format_RGB32);
    QSaveFile file(Path(arguments.positional[1]));
    QImageWriter writer(&file, "png");
    if (!file.open(QIODevice::WriteOnly) || !writer.write(image) || !file.commit())
        return Fail(kUsageError,
            QStringLiteral("Cannot write \"%1\": %2")
                .arg(file.fileName(),
                    writer.error() != QImageWriter::UnknownError ? writer.errorString() : file.errorString()));
    return kDone;
}

int ConvertBmpCommand(const Arguments& arguments)
{
    if (arguments.positional.size() != 1)
        return Fail(kUsageError, "convert-bmp takes one IN.bmp");
    const std::string& path = arguments.positional[0];
    int status = kDone;
    const std::optional<std::vector<uint8_t>> file = Input(ReadWholeFile(Path(path), UINT32_MAX), status);
    if (!file)
        return status;
    const BmpConversion conversion = ConvertBmp(*file);
    switch (conversion.parse.problem) {
    case BmpProblem::None:
        break;
    case BmpProblem::NotBmp:
        return Fail(kUsageError, "\"" + path + "\": This is not a bmp file!");
    case BmpProblem::BitCountNot24:
        Say(BmpStatusLine(conversion.parse.header));
        return Fail(kUsageError, "\"" + path + "\": 图片格式错误，请重新选择！");
    default:
        return Fail(kUsageError, "\"" + path + "\" cannot be converted: " + conversion.parse.message);
    }
    Say(BmpStatusLine(conversion.parse.header));
    if (const auto raw = arguments.options.find("--raw"); raw != arguments.options.end())
        if (const int saved = Save(raw->second, conversion.image.pixels); saved != kDone)
            return saved;
    if (const auto text = arguments.options.find("--text"); text != arguments.options.end())
        return Save(text->second, MakeImageArrayText(conversion.image));
    return kDone;
}

int PrepareFirmwareCommand(const Arguments& arguments)
{
    const auto text = arguments.options.find("--text");
    const auto image = arguments.options.find("--image");
    if (arguments.positional.size() != 1 || text == arguments.options.end() || image == arguments.options.end())
        return Fail(kUsageError, "prepare-firmware takes IN.rbf, --text OUT.txt and --image OUT.bin");
    int status = kDone;
    // The length is an unsigned 32-bit count.
    std::optional<std::vector<uint8_t>> input = Input(ReadWholeFile(Path(arguments.positional[0]), UINT32_MAX), status);
    if (!input)
        return status;
    const auto labelOption = arguments.options.find("--label");
    const QString label = labelOption == arguments.options.end() ? QString() : QString::fromUtf8(labelOption->second);
    const std::string labelBytes = ToCodePage936(label.toStdU32String());
    ReverseBitsInPlace(*input);
    const uint64_t sizeId = FirmwareSizeId(input->size());
    if (const int saved = Save(text->second,
            [&](const PieceWriter& write) { WriteFirmwareText(sizeId, labelBytes, *input, TextPieces(write)); });
        saved != kDone)
        return saved;
    return Save(image->second, [&](const PieceWriter& write) { WriteFirmwareImage(*input, labelBytes, write); });
}

struct Subcommand {
    const char* name;
    const char* help;
    std::vector<std::string> valued;
    std::vector<std::string> flags;
    int (*run)(const Arguments&);
};

const Subcommand kSubcommands[] = {
    {"update", "update [--mode 0|1|2|3|program|firmware] FILE\n  Sends FILE as an update stream (default mode 1).",
        {"--mode"}, {}, Update},
    {"read-frame", "read-frame OUT.bin\n  Reads the splicer's 640x480 frame (4800 blocks) into OUT.bin.", {}, {},
        ReadFrameCommand},
    {"convert-bmp",
        "convert-bmp IN.bmp [--raw OUT.bin] [--text OUT.txt]\n  Converts a 24-bit BMP to packed 6-bit pixels, saved "
        "raw "
        "and/or as a C array text.",
        {"--raw", "--text"}, {}, ConvertBmpCommand},
    {"prepare-firmware",
        "prepare-firmware IN.rbf [--label TEXT] --text OUT.txt --image OUT.bin\n  Bit-reverses an FPGA .rbf into a "
        "firmware image and its C array text; TEXT (UTF-8) is written in code page 936.",
        {"--label", "--text", "--image"}, {}, PrepareFirmwareCommand},
    {"frame-to-bmp", "frame-to-bmp IN.bin OUT.bmp\n  Writes the frame as a 640x480 24-bit grey BMP.", {}, {},
        FrameToBmpCommand},
    {"view-frame",
        "view-frame IN.bin OUT.png [--packed]\n  Writes the viewer's picture of the frame: grey levels, or packed "
        "pixels.",
        {}, {"--packed"}, ViewFrameCommand},
};

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(TARVEL_VERSION));
    std::signal(SIGINT, OnInterrupt);

    const std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty()) {
        std::fputs(kUsage, stderr);
        return kUsageError;
    }
    if (words[0] == "--help" || words[0] == "-h") {
        std::fputs(kUsage, stdout);
        return kDone;
    }
    if (words[0] == "--version") {
        std::printf("tarvel-cli %s\n", TARVEL_VERSION);
        return kDone;
    }
    for (const Subcommand& subcommand : kSubcommands) {
        if (words[0] != subcommand.name)
            continue;
        const std::vector<std::string> rest(words.begin() + 1, words.end());
        if (std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
            std::printf("Usage: tarvel-cli %s\n", subcommand.help);
            return kDone;
        }
        std::string error;
        const std::optional<Arguments> arguments = Parse(rest, subcommand.valued, subcommand.flags, error);
        if (!arguments)
            return Fail(kUsageError, error + " (see tarvel-cli " + subcommand.name + " --help)");
        return subcommand.run(*arguments);
    }
    return Fail(kUsageError, "unknown command '" + words[0] + "' (see tarvel-cli --help)");
}
