// SPDX-License-Identifier: Apache-2.0
#include "cli/FileTools.h"

#include "cli/Inputs.h"
#include "cli/Outputs.h"
#include "cli/Report.h"
#include "files/FileName.h"
#include "files/FrameFile.h"
#include "files/InputFile.h"
#include "files/SafeSave.h"
#include "formats/BmpImage.h"
#include "formats/Catalogue.h"
#include "formats/CodePage936.h"
#include "formats/FirmwareImage.h"
#include "formats/FrameFormat.h"
#include "formats/PngImage.h"
#include "usb/StopSignals.h"

#include <optional>
#include <string>
#include <vector>

namespace {

// The frame of a frame tool that takes IN.bin and one output, or nullopt with the status set.
std::optional<std::vector<uint8_t>> FrameAndOutput(
    const Arguments& arguments, const char* usage, int& status, const Printer& printer)
{
    if (arguments.positional.size() != 2) {
        status = printer.Fail(kUsageError, usage);
        return std::nullopt;
    }
    // The output is checked before the frame is read, so one that cannot be used ends the command
    // without reading the input.
    if (!OutputsUsable({arguments.positional[0]}, {arguments.positional[1]}, status, printer))
        return std::nullopt;
    return Input(arguments.positional[0], ReadFrameFile(arguments.positional[0], StopRequested), status, printer);
}

}  // namespace

int FrameToBmpCommand(const Arguments& arguments, const Printer& printer)
{
    int status = kDone;
    const std::optional<std::vector<uint8_t>> frame
        = FrameAndOutput(arguments, Tr("frame-to-bmp takes IN.bin and OUT.bmp"), status, printer);
    // No frame means the helper has already reported the reason and set `status`; the command only
    // passes it on.
    if (!frame)
        return status;
    return Save(arguments.positional[1], FrameToBmp(*frame), printer);
}

int ViewFrameCommand(const Arguments& arguments, const Printer& printer)
{
    int status = kDone;
    const std::optional<std::vector<uint8_t>> frame
        = FrameAndOutput(arguments, Tr("view-frame takes IN.bin and OUT.png"), status, printer);
    if (!frame)
        return status;
    // Only the presence of --packed counts. It selects how the same frame bytes are drawn; the
    // encoding and saving below are the same for both pictures.
    const Picture picture = arguments.Option("--packed") ? RenderPackedFrame(*frame) : RenderGrayFrame(*frame);
    // Encoded whole (under a megabyte) so that a failed encoding never reaches the file.
    std::vector<uint8_t> png;
    const auto append = [&png](std::span<const uint8_t> piece) { png.insert(png.end(), piece.begin(), piece.end()); };
    // An empty string means the encoding succeeded. On an error the command leaves before Save, so
    // a file already at OUT.png keeps its contents.
    if (const std::string error = WritePng(picture, append); !error.empty())
        return printer.Fail(kUsageError, FileMessage(N_("Cannot write"), arguments.positional[1], error));
    return Save(arguments.positional[1], png, printer);
}

int ConvertBmpCommand(const Arguments& arguments, const Printer& printer)
{
    if (arguments.positional.size() != 1)
        return printer.Fail(kUsageError, Tr("convert-bmp takes one IN.bmp"));
    const std::string& path = arguments.positional[0];
    int status = kDone;
    // --raw and --text are both optional here and go in as they are, nullopt for one not given.
    if (!OutputsUsable({path}, {arguments.Option("--raw"), arguments.Option("--text")}, status, printer))
        return status;
    const std::optional<std::vector<uint8_t>> file
        = Input(path, ReadInputFile(path, kLargestInput, StopRequested), status, printer);
    if (!file)
        return status;
    const BmpConversion conversion = ConvertBmp(*file, StopRequested);
    const std::string shown = "\"" + ShownName(path) + "\"";
    // Only None goes on past the switch; each other case returns, so the image is used and files
    // are written only after a full conversion.
    switch (conversion.parse.problem) {
    case BmpProblem::None:
        break;
    case BmpProblem::NotBmp:
        return printer.Fail(kUsageError, shown + ": " + Tr(kNotBmpText));
    // The header could be read, so its status line is still printed before the failure, showing
    // the user what the file holds.
    case BmpProblem::BitCountNot24:
        printer.Say(BmpStatusLine(conversion.parse.header));
        return printer.Fail(kUsageError, shown + ":" + Tr(kWrongFormatText));
    case BmpProblem::Stopped:
        return Stopped(StoppedWhile(N_("converting"), path), printer);
    // The remaining problems bring their own message from the parser, which is put after the
    // file's name.
    default:
        return printer.Fail(
            kUsageError, Format(Tr("%s cannot be converted: %s"), shown.c_str(), conversion.parse.message.c_str()));
    }
    printer.Say(BmpStatusLine(conversion.parse.header));
    const PackedImage& image = conversion.image;
    // The raw pixels go first, and a failure there skips the text. When the text fails instead,
    // the raw file just saved stays, as nothing here takes it back.
    if (const std::optional<std::string> raw = arguments.Option("--raw"))
        if (const int saved = Save(*raw, image.pixels, printer); saved != kDone)
            return saved;
    // The text is produced piece by piece into the sink while it is being saved, so it is not
    // first built whole in memory as the PNG is.
    if (const std::optional<std::string> text = arguments.Option("--text"))
        return Save(
            *text,
            [&](const ByteSink& write) {
                WriteImageArrayText(image.width, image.height, image.pixels, write, StopRequested);
            },
            printer);
    return kDone;
}

// Everything that can be refused from the command line alone, the label included, is checked
// before IN.rbf is read. The text is then saved before the image, and the last message depends on
// that order.
int PrepareFirmwareCommand(const Arguments& arguments, const Printer& printer)
{
    const std::optional<std::string> text = arguments.Option("--text");
    const std::optional<std::string> image = arguments.Option("--image");
    // Unlike convert-bmp, both outputs are required, which is why `text` and `image` can be
    // dereferenced below without another test.
    if (arguments.positional.size() != 1 || !text || !image)
        return printer.Fail(kUsageError, Tr("prepare-firmware takes IN.rbf, --text OUT.txt and --image OUT.bin"));
    int status = kDone;
    if (!OutputsUsable({arguments.positional[0]}, {text, image}, status, printer))
        return status;
    // The splicer shows its label in code page 936: a label with a character that the code page
    // lacks (or with bytes that are not UTF-8) would reach it as question marks.
    const std::string label = arguments.Option("--label").value_or("");
    bool complete = false;
    // `complete` tells whether the whole label was converted; the returned bytes alone would not
    // show that a character was replaced. Both outputs get these converted bytes, not the UTF-8
    // that was typed.
    const std::string labelBytes = ToCodePage936(DecodeUtf8(label), &complete);
    if (!complete)
        return printer.Fail(kUsageError,
            Format(Tr("--label \"%s\" cannot be written in code page 936, the splicer's: nothing was written"),
                ShownName(label).c_str()));
    const std::string& path = arguments.positional[0];
    std::optional<std::vector<uint8_t>> input
        = Input(path, ReadInputFile(path, kLargestInput, StopRequested), status, printer);
    if (!input)
        return status;
    // The bytes are changed in place, so the text and the image below are both made from the
    // reversed data and the original is gone from memory. A stop here comes before either file is
    // written.
    if (!ReverseBitsInPlace(*input, StopRequested))
        return Stopped(StoppedWhile(N_("converting"), path), printer);
    // A text that fails to save ends the command, so no image is written without its text.
    if (const int saved = Save(
            *text,
            [&](const ByteSink& write) { WriteFirmwareText(input->size(), labelBytes, *input, write, StopRequested); },
            printer);
        saved != kDone)
        return saved;
    // SaveWholeFile is called directly because its result is still needed: the error gets an
    // addition before it is reported.
    SaveResult saved = SaveWholeFile(
        *image, [&](const ByteSink& write) { WriteFirmwareImage(*input, labelBytes, write); }, StopRequested);
    if (saved.ok())
        return kDone;
    // The image says what became of it; the text written before it is new already.
    saved.error = Format(Tr("%s; \"%s\" already holds its new text"), saved.error.c_str(), ShownName(*text).c_str());
    // Reports the extended error and gives the exit status; the new text file is left in place, as
    // the message says.
    return SaveFailed(saved, printer);
}
