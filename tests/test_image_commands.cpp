// SPDX-License-Identifier: Apache-2.0
#include "support/BmpBuilder.h"
#include "support/CommandFixture.h"

#include "dialog/PictureView.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::literals;

// 3 x 2, stored bottom-up; stride 12, so three padding bytes end each row.
const std::vector<uint8_t> kRows3x2 = PixelRows(3,
    {{{0x40, 0x80, 0xC0}, {0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00}},
        {{0xC0, 0x00, 0x00}, {0x00, 0xC0, 0x00}, {0x00, 0x00, 0xC0}}});
// One byte per pixel: the top two bits of blue in bits 0-1, of green in bits 2-3, of red in bits
// 4-5. The first pixel, 0x40 0x80 0xC0, gives 1 + (2 << 2) + (3 << 4) = 0x39. The s suffix keeps
// the length, since a plain literal would end at the embedded \x00.
const std::string kPacked3x2 = "\x39\x3F\x00\x03\x0C\x30"s;
// The size counts stored bytes with their padding: 2 rows of 12 make 24, not the 18 bytes of the
// pixels themselves.
const QString kStatus3x2 = QStringLiteral("bmp size is 24  bmp height is 2  ,bmp width is 3 \r");
const QString kNoPicture = QStringLiteral("There is no converted picture to save: convert a 24-bit BMP picture first.");

// The process acts as uid and gid 65534 while this lives.
struct AsNobody {
    // The group goes first, because a process that has given up uid 0 may no longer change its
    // gid. Only the effective ids change, which is what lets the destructor come back.
    AsNobody()
        : acting(::setegid(65534) == 0 && ::seteuid(65534) == 0)
    {
    }
    // Undone in reverse: uid 0 has to be back before the gid may be set. The (void)! discards
    // results that the C library may mark as not to be ignored.
    ~AsNobody()
    {
        (void)!::seteuid(0);
        (void)!::setegid(0);
    }
    // False when either call failed; a test asserts it before relying on the missing rights.
    bool acting;
};

// The refusal tests work as a pair of steps: ConvertFirstPicture puts a known picture into the
// dialog, the test feeds it bad input, and ExpectFirstPictureKept then compares every part of the
// state a conversion sets.
class ImageCommandTest : public CommandFixture {
protected:
    // Converts the 3 x 2 picture, the earlier image of the refusal tests.
    void ConvertFirstPicture()
    {
        // The list answers the file choosers that the command opens. The file first.bmp stays in
        // the test's folder, where a later step can convert it again.
        Run(1007, {WriteFile(QStringLiteral("first.bmp"), Bmp(3, 2).Pixels(kRows3x2).Bytes())});
        // A failed ASSERT leaves just this helper; the calling test goes on.
        ASSERT_TRUE(dlg->HasConvertedImage());
        // Forgets the box and the chooser of this conversion, so that a test counts only what its
        // own commands bring up.
        prompts->boxes.clear();
        prompts->choosers.clear();
    }

    // Needs ConvertFirstPicture before it. The status is compared as well, so a refusal that
    // showed the header of the refused file would fail here.
    void ExpectFirstPictureKept()
    {
        EXPECT_EQ(dlg->ImageBytes(), 6u);
        EXPECT_EQ(dlg->ImageHeight(), 2u);
        EXPECT_EQ(dlg->ImageWidth(), 3u);
        EXPECT_EQ(Text(dlg->Packed()), kPacked3x2);
        EXPECT_EQ(dlg->ImageBits(), kRows3x2);
        EXPECT_TRUE(dlg->HasConvertedImage());
        EXPECT_EQ(dlg->GetDlgItemText(1003), kStatus3x2 + QStringLiteral("\r disp converted picture!"));
    }
};

// Follows one picture all the way: header in the status, message box, preview on the canvas, then
// the raw and the text output, and last the choosers that were asked on the way.
TEST_F(ImageCommandTest, ConvertsPreviewsAndSavesTheConvertedPicture)
{
    const QString bmp = WriteFile(QStringLiteral("picture.bmp"), Bmp(3, 2).Pixels(kRows3x2).Bytes());
    QString statusDuringBox;
    // Runs while the box is up, so it catches the status as the user sees it at that moment,
    // before the command goes on.
    prompts->onMessageBox = [&](const QString&) { statusDuringBox = dlg->GetDlgItemText(1003); };
    Run(1007, {bmp});

    ASSERT_EQ(prompts->boxes.size(), 1u);
    EXPECT_EQ(prompts->boxes[0].text, QStringLiteral("begin convert ......."));
    EXPECT_EQ(prompts->boxes[0].icon, MessageIcon::None);
    // The header is shown before the box and the words about the converted picture are added after
    // it, so the two readings of control 1003 differ by that ending.
    EXPECT_EQ(statusDuringBox, kStatus3x2);
    EXPECT_EQ(dlg->GetDlgItemText(1003), kStatus3x2 + QStringLiteral("\r disp converted picture!"));
    // The picture command reports through control 1003 and leaves this global, which says that the
    // device is not open, as it was.
    EXPECT_EQ(g_strStatus, QStringLiteral("设备未打开!"));

    EXPECT_EQ(dlg->ImageBytes(), 6u);
    EXPECT_EQ(dlg->ImageHeight(), 2u);
    EXPECT_EQ(dlg->ImageWidth(), 3u);
    EXPECT_EQ(Text(dlg->Packed()), kPacked3x2);
    EXPECT_EQ(dlg->ImageBits(), kRows3x2);

    // Stored row i, pixel j at (j + 50, height - i + 100); each two-bit level c drawn as 64 c.
    EXPECT_EQ(dlg->CanvasPixel(50, 102), qRgb(192, 128, 64));  // row 0: 0x39
    // White comes out as 192, not 255: 0xFF keeps its top two bits, level 3, and 3 * 64 = 192.
    EXPECT_EQ(dlg->CanvasPixel(51, 102), qRgb(192, 192, 192));
    EXPECT_EQ(dlg->CanvasPixel(52, 102), qRgb(0, 0, 0));
    // With height 2, row 1 lands at y = 2 - 1 + 100 = 101, above row 0 at 102, which turns the
    // bottom-up storage the right way round.
    EXPECT_EQ(dlg->CanvasPixel(50, 101), qRgb(0, 0, 192));  // row 1: 0x03
    EXPECT_EQ(dlg->CanvasPixel(52, 101), qRgb(192, 0, 0));
    // The picture covers x 50 to 52 and y 101 to 102. These points lie one pixel above, below,
    // right and left of it and must stay transparent.
    for (const QPoint outside : {QPoint(50, 100), QPoint(50, 103), QPoint(53, 101), QPoint(49, 101)})
        EXPECT_EQ(qAlpha(dlg->CanvasPixel(outside.x(), outside.y())), 0) << outside.x() << "," << outside.y();

    // The outputs go to a subfolder, so a save that kept just the file name and dropped the chosen
    // folder would be noticed.
    ASSERT_TRUE(QDir(Path(QString())).mkdir(QStringLiteral("out")));
    const QString raw = Path(QStringLiteral("out/picture.raw"));
    const QString text = Path(QStringLiteral("out/picture.txt"));
    Run(1008, {raw});
    Run(1009, {text});
    EXPECT_EQ(ReadFile(raw), kPacked3x2);
    // Values are hexadecimal, padded on the right to two digits: 0x39 is followed directly by its
    // comma, while 0 becomes "0x0 ,". The last value keeps its comma too.
    EXPECT_EQ(ReadFile(text), "// 3 * 2 \r const U8 Image []= \r { \r\t 0x39, 0x3f, 0x0 , 0x3 , 0xc , 0x30,\r }; \r");
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("picture.raw")));  // not beside the process
    // Still the one box of the conversion: a save that succeeds says nothing.
    EXPECT_EQ(prompts->boxes.size(), 1u);

    // One chooser for each command, in the order they ran: the picture, the raw file, the text
    // file.
    ASSERT_EQ(prompts->choosers.size(), 3u);
    const FileDialogSpec& open = prompts->choosers[0];
    EXPECT_EQ(open.kind, FileDialogKind::Save);
    EXPECT_EQ(open.defaultExt, QStringLiteral("*.BMP"));
    EXPECT_EQ(open.filter, QStringLiteral("位图文件(*.BMP)|*.bmp;*.BMP|"));
    EXPECT_EQ(open.flags, 0u);
    EXPECT_TRUE(open.title.isEmpty());
    const QString titles[] = {QStringLiteral("保存图像文件："), QStringLiteral("保存图像TXT文件：")};
    for (int k = 0; k < 2; ++k) {
        // Index 0 is the chooser of the picture, so title k belongs to chooser k + 1.
        const FileDialogSpec& save = prompts->choosers[size_t(k) + 1];
        EXPECT_EQ(save.kind, FileDialogKind::Save);
        EXPECT_EQ(save.title, titles[k]);
        EXPECT_EQ(save.flags, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
        EXPECT_TRUE(save.defaultExt.isEmpty());
        EXPECT_TRUE(save.filter.isEmpty());
    }
}

// Stored row i, pixel j packs to a value that tells where it came from.
uint8_t PackedAt(size_t i, size_t j) { return static_cast<uint8_t>((i * 7 + j * 3) % 64); }

// Undoes the packing: each pair of bits of PackedAt goes to the top of its own channel. Row 1,
// pixel 2 has 7 + 6 = 13, which becomes blue 64, green 192, red 0 and packs to 1 + (3 << 2) = 13
// again. A pixel drawn in the wrong place thus tends to show a wrong colour.
std::vector<std::vector<Bgr>> TellingRows(uint32_t width, uint32_t height)
{
    std::vector<std::vector<Bgr>> rows(height, std::vector<Bgr>(width));
    for (size_t i = 0; i < height; ++i) {
        for (size_t j = 0; j < width; ++j) {
            const uint8_t v = PackedAt(i, j);
            rows[i][j] = {uint8_t((v & 3) << 6), uint8_t(((v >> 2) & 3) << 6), uint8_t(((v >> 4) & 3) << 6)};
        }
    }
    return rows;
}

// Each case converts a picture of another shape and checks in turn the canvas size, the window
// size, the scrolling and the pixels at the corners of the preview.
TEST_F(ImageCommandTest, ThePreviewGrowsTheWindowNoFurtherThanItsLimitAndScrollsTheRest)
{
    struct Case {
        const char* name;
        uint32_t width, height;
        std::optional<QSize> extra;  // the limit: the dialog's size and this much; none: its screen
    };
    const Case cases[] = {
        {"tall, 1 x 20000", 1, 20000, QSize(40, 300)},
        {"wide, 20000 x 1", 20000, 1, QSize(300, 40)},
        {"both ways, 1200 x 900", 1200, 900, QSize(120, 80)},
        {"tall, on the offscreen screen", 1, 20000, std::nullopt},
        {"wide, on the offscreen screen", 20000, 1, std::nullopt},
        {"within the limit", 40, 300, QSize(100, 400)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Called once more for each case, since the window has grown in the case before. The
        // initial sizes below have to be read before the conversion.
        SetUp();
        const QSize initial = dlg->size();
        const QSize initialArea = dlg->PictureArea();
        // Without a limit of its own the dialog goes by its screen, but the limit is not taken
        // below the size the dialog already has.
        QSize limit = QGuiApplication::primaryScreen()->availableGeometry().size().expandedTo(initial);
        if (c.extra) {
            limit = initial + *c.extra;
            dlg->SetGrowthLimit(limit);
        }
        const std::vector<uint8_t> rows = PixelRows(c.width, TellingRows(c.width, c.height));
        // Shown before its place is read, because the frame geometry includes the window frame
        // only once the window is on the screen.
        dlg->show();
        const QRect placed = dlg->frameGeometry();
        Run(1007,
            {WriteFile(QStringLiteral("big.bmp"), Bmp(int32_t(c.width), int32_t(c.height)).Pixels(rows).Bytes())});

        // The canvas holds the preview whole, as far as the limit lets it; the window takes as much
        // of the limit as the canvas needs and scrolls the rest.
        const QSize whole(50 + int(c.width), 101 + int(c.height));
        // The preview starts at x 50 and y 101, so 1200 x 900 needs a canvas of 1250 x 1001. The
        // canvas does not shrink below its initial area, and the limit cuts it last.
        const QSize area = whole.expandedTo(initialArea).boundedTo(limit);
        EXPECT_EQ(dlg->PictureArea(), area);
        const QRect sight = dlg->VisiblePicture();
        // On its screen the window grows right and down from where it was put, which it never
        // leaves, as far as the available area goes, and leaves room for its frame there.
        EXPECT_EQ(dlg->frameGeometry().topLeft(), placed.topLeft());
        // From here on the limit is for the window, not the canvas: the space from the window's
        // place to the lower right of the available area. The canvas size above was worked out
        // from the whole screen, so this has to come after it.
        if (!c.extra) {
            const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
            const QPoint from(std::max(placed.left(), available.left()), std::max(placed.top(), available.top()));
            // The frame's thickness is taken off, because width() and height() of the dialog leave
            // the frame out.
            limit = QRect(from, available.bottomRight()).size() - (dlg->frameGeometry().size() - dlg->size());
            EXPECT_LE(dlg->frameGeometry().bottom(), available.bottom());
        }
        EXPECT_EQ(sight.topLeft(), QPoint(0, 0));
        // The view is never narrower than the template: on a screen narrower than the template and
        // a scroll bar, the bar goes beside it.
        const int bar = sight.height() < area.height() ? dlg->View()->verticalScrollBar()->width() : 0;
        EXPECT_LE(dlg->width(), std::max(limit.width(), initial.width() + bar));
        EXPECT_LE(dlg->height(), limit.height());
        // Scrolling is allowed only when the window has used up its limit in that direction;
        // otherwise it should have grown instead.
        if (sight.width() < area.width())
            EXPECT_EQ(dlg->width(), std::max(limit.width(), initial.width() + bar));
        if (sight.height() < area.height())
            EXPECT_EQ(dlg->height(), limit.height());
        // The line below the picture moves down with the growing view: it must neither be covered
        // by the picture nor be pushed out of the dialog.
        EXPECT_GE(dlg->SplicerLine()->geometry().top(), dlg->CanvasOrigin().y() + sight.height());
        EXPECT_TRUE(dlg->rect().contains(dlg->SplicerLine()->geometry()));
        EXPECT_EQ(dlg->ImageBits(), rows);
        EXPECT_EQ(dlg->Packed().size(), size_t{c.width} * c.height);
        EXPECT_EQ(dlg->GetDlgItemText(1003),
            QStringLiteral("bmp size is %1  bmp height is %2  ,bmp width is %3 \r\r disp converted picture!")
                .arg(rows.size())
                .arg(c.height)
                .arg(c.width));

        // The corners of the preview: on the canvas, and on the window once scrolled to.
        const int right = std::min(area.width(), whole.width()) - 1;
        // The last pixel of the preview that the canvas holds. For 40 x 300 the preview ends at y
        // = 401 - 1 = 400 when the canvas is that high; for 20000 rows the canvas ends first.
        const int bottom = std::min(area.height(), whole.height()) - 1;
        for (const QPoint corner : {QPoint(50, 101), QPoint(right, 101), QPoint(50, bottom), QPoint(right, bottom)}) {
            SCOPED_TRACE(QStringLiteral("%1,%2").arg(corner.x()).arg(corner.y()).toStdString());
            // Turns the drawing rule round: y = height - i + 100 gives i = height - (y - 100).
            // With 300 rows, y 101 is stored row 299 and y 400 is stored row 0.
            const uint32_t expected = ColourRefToRgb32(
                PackedColour(PackedAt(c.height - size_t(corner.y() - 100), size_t(corner.x() - 50))));
            EXPECT_EQ(dlg->CanvasPixel(corner.x(), corner.y()), expected);
            // The window is grabbed after scrolling, since a grab shows just the part in view. The
            // canvas origin is read after it too, as it has to move with the scrolling for the sum
            // to hit the corner.
            dlg->ScrollPictureTo(corner);
            EXPECT_TRUE(dlg->VisiblePicture().contains(corner));
            EXPECT_EQ(dlg->grab().toImage().pixel(corner + dlg->CanvasOrigin()), expected);
        }
        // Width and height are the first coordinates past the canvas, and reading there gives 0.
        EXPECT_EQ(dlg->CanvasPixel(area.width(), bottom), 0u);
        EXPECT_EQ(dlg->CanvasPixel(right, area.height()), 0u);
    }
}

// A picture without pixels still counts as converted: the usual box appears, the status gets its
// ending and both saves go through.
TEST_F(ImageCommandTest, EmptyPictureDrawsNothingAndSavesEmptyOutputs)
{
    struct Case {
        int32_t width, height;
        QString status;
        std::string text;
    };
    // One case has no columns and the other no rows. The size is 0 in both, while the other
    // dimension is still reported as the header gives it.
    const Case cases[] = {
        {0, 2, QStringLiteral("bmp size is 0  bmp height is 2  ,bmp width is 0 \r"),
            "// 0 * 2 \r const U8 Image []= \r { \r\t\r }; \r"},
        {3, 0, QStringLiteral("bmp size is 0  bmp height is 0  ,bmp width is 3 \r"),
            "// 3 * 0 \r const U8 Image []= \r { \r\t\r }; \r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetUp();
        const QSize before = dlg->size();
        Run(1007, {WriteFile(QStringLiteral("empty.bmp"), Bmp(c.width, c.height).Bytes())});
        EXPECT_EQ(prompts->BoxTexts(), std::vector<QString>{QStringLiteral("begin convert .......")});
        EXPECT_EQ(dlg->GetDlgItemText(1003), c.status + QStringLiteral("\r disp converted picture!"));
        // The place where the first preview pixel of a one-row picture would go.
        EXPECT_EQ(qAlpha(dlg->CanvasPixel(50, 101)), 0);
        EXPECT_EQ(dlg->size(), before);
        EXPECT_EQ(dlg->ImageBytes(), 0u);

        Run(1008, {Path(QStringLiteral("empty.raw"))});
        Run(1009, {Path(QStringLiteral("empty.txt"))});
        EXPECT_EQ(ReadFile(Path(QStringLiteral("empty.raw"))), "");
        // The comment line and the braces are written with no value between them.
        EXPECT_EQ(ReadFile(Path(QStringLiteral("empty.txt"))), c.text);
        // Counts the box of the conversion alone, which relies on SetUp giving each case a fresh
        // record.
        EXPECT_EQ(prompts->boxes.size(), 1u);
    }
}

// The signature is judged before anything else in the file, so even a file too short to hold two
// bytes gets this message and not one about cut headers.
TEST_F(ImageCommandTest, FileWithoutTheBmSignatureChangesNothing)
{
    ConvertFirstPicture();
    std::vector<uint8_t> wrongSignature = Bmp(3, 2).Pixels(kRows3x2).Bytes();
    // Everything but the second signature byte stays valid, so nothing else can be the cause of
    // the refusal.
    wrongSignature[1] = 'A';
    const std::pair<const char*, std::vector<uint8_t>> cases[] = {
        {"BA", wrongSignature},
        {"empty", {}},
        {"one byte", {'B'}},
        {"PNG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        prompts->boxes.clear();
        Run(1007, {WriteFile(QStringLiteral("not.bmp"), bytes)});
        ASSERT_EQ(prompts->boxes.size(), 1u);
        EXPECT_EQ(prompts->boxes[0].text, QStringLiteral("This is not a bmp file!"));
        EXPECT_EQ(prompts->boxes[0].icon, MessageIcon::Warning);
        ExpectFirstPictureKept();
    }
}

// Unlike a malformed file, a picture of another bit count replaces the size, height and width. The
// packed bytes and the pixels stay those of the first picture, so they no longer match the header,
// and the cleared flag is what keeps the saves from using them.
TEST_F(ImageCommandTest, OtherBitCountShowsItsHeaderKeepsTheEarlierBuffersAndLeavesNothingToSave)
{
    ConvertFirstPicture();
    const QString status8 = QStringLiteral("bmp size is 64  bmp height is 4  ,bmp width is 16 \r");
    QString statusDuringBox;
    prompts->onMessageBox = [&](const QString&) { statusDuringBox = dlg->GetDlgItemText(1003); };
    // An 8-bit picture: a 1024-byte palette, then one byte per pixel.
    const std::vector<uint8_t> eightBit
        = Bmp(16, 4).BitCount(8).SizeImage(64).OffBits(54 + 1024).Pixels(std::vector<uint8_t>(64, 7)).Bytes();
    Run(1007, {WriteFile(QStringLiteral("eight.bmp"), eightBit)});

    ASSERT_EQ(prompts->boxes.size(), 1u);
    EXPECT_EQ(prompts->boxes[0].text, QStringLiteral(" 图片格式错误，请重新选择！"));
    EXPECT_EQ(prompts->boxes[0].icon, MessageIcon::None);
    EXPECT_EQ(statusDuringBox, status8);
    EXPECT_EQ(dlg->GetDlgItemText(1003), status8);
    // Comes from the refused header, 16 * 4, while Packed() still holds the 6 bytes of the first
    // picture.
    EXPECT_EQ(dlg->ImageBytes(), 64u);
    EXPECT_EQ(dlg->ImageHeight(), 4u);
    EXPECT_EQ(dlg->ImageWidth(), 16u);
    EXPECT_EQ(Text(dlg->Packed()), kPacked3x2);
    EXPECT_EQ(dlg->ImageBits(), kRows3x2);
    EXPECT_FALSE(dlg->HasConvertedImage());

    // The callback refers to a local of this test and has done its work; the boxes below need no
    // reading of the status.
    prompts->onMessageBox = nullptr;
    const QStringList before = Entries();
    Run(1008, {});
    Run(1009, {});
    EXPECT_EQ(prompts->BoxTexts(),
        (std::vector<QString>{QStringLiteral(" 图片格式错误，请重新选择！"), kNoPicture, kNoPicture}));
    // The one chooser is that of the picture: both saves refuse before asking for a name.
    EXPECT_EQ(prompts->choosers.size(), 1u);
    EXPECT_EQ(Entries(), before);

    // A good picture makes the saves possible again.
    Run(1007, {Path(QStringLiteral("first.bmp"))});
    Run(1008, {Path(QStringLiteral("again.raw"))});
    EXPECT_EQ(ReadFile(Path(QStringLiteral("again.raw"))), kPacked3x2);
}

// With two things wrong in the file, the bit count wins: the box speaks of the format and the
// header is shown, where a bad offset alone would leave all as it was.
TEST_F(ImageCommandTest, AnotherBitCountIsToldBeforeAnyOffset)
{
    const QString status8 = QStringLiteral("bmp size is 64  bmp height is 4  ,bmp width is 16 \r");
    // 5000 lies past the end of so small a file, and 0 lies inside its headers.
    for (const uint32_t offBits : {5000u, 0u}) {
        SCOPED_TRACE(offBits);
        SetUp();
        // Needed for each offset, because the refusal before it has cleared the converted flag.
        ConvertFirstPicture();
        std::vector<uint8_t> eightBit
            = Bmp(16, 4).BitCount(8).SizeImage(64).Pixels(std::vector<uint8_t>(64, 7)).Bytes();
        // Bytes 10 and 11 are the low half of bfOffBits, low byte first: 5000 is 0x1388 and is
        // stored as 0x88, 0x13.
        eightBit[10] = static_cast<uint8_t>(offBits);
        eightBit[11] = static_cast<uint8_t>(offBits >> 8);
        Run(1007, {WriteFile(QStringLiteral("eight.bmp"), eightBit)});
        EXPECT_EQ(prompts->BoxTexts(), std::vector<QString>{QStringLiteral(" 图片格式错误，请重新选择！")});
        EXPECT_EQ(dlg->GetDlgItemText(1003), status8);
        EXPECT_EQ(dlg->ImageBytes(), 64u);
        EXPECT_EQ(dlg->ImageHeight(), 4u);
        EXPECT_EQ(dlg->ImageWidth(), 16u);
        EXPECT_EQ(Text(dlg->Packed()), kPacked3x2);
        EXPECT_FALSE(dlg->HasConvertedImage());
    }
}

// These files carry the right signature and 24 bits per pixel, so the refusal must come from the
// check each case aims at. Nothing may be stored until all checks have passed.
TEST_F(ImageCommandTest, MalformedBmpIsRefusedWithNothingChanged)
{
    ConvertFirstPicture();
    const std::vector<uint8_t> good = Bmp(3, 2).Pixels(kRows3x2).Bytes();
    std::vector<uint8_t> offsetPastEnd = good;
    offsetPastEnd[10] = 0x88;  // bfOffBits 5000
    offsetPastEnd[11] = 0x13;
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        QString reasonWord;
    };
    // The two headers take 14 + 40 = 54 bytes, so offset 53 is the largest that still points into
    // them. 65536 * 65536 is 2^32, which wraps to 0 in 32 bits and would pass for an empty
    // picture. The last case loses one padding byte, leaving 23 of 24: the padding of the last row
    // is required too.
    const Case cases[] = {
        {"headers cut at 30 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 30), QStringLiteral("30 bytes")},
        {"bfOffBits 53", Bmp(3, 2).OffBits(53).Pixels(kRows3x2).Bytes(), QStringLiteral("53")},
        {"bfOffBits past the end", offsetPastEnd, QStringLiteral("5000 lies past the end")},
        {"compressed", Bmp(3, 2).Compression(1).Pixels(kRows3x2).Bytes(), QStringLiteral("compression 1")},
        {"top-down", Bmp(3, -2).Pixels(kRows3x2).Bytes(), QStringLiteral("top-down")},
        {"negative width", Bmp(-3, 2).Pixels(kRows3x2).Bytes(), QStringLiteral("-3 x 2")},
        {"width x height beyond 32 bits", Bmp(0x10000, 0x10000).Pixels(kRows3x2).Bytes(),
            QStringLiteral("65536 x 65536")},
        {"last row cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), QStringLiteral("only 23 bytes")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts->boxes.clear();
        const QString path = WriteFile(QStringLiteral("bad.bmp"), c.file);
        Run(1007, {path});
        ASSERT_EQ(prompts->boxes.size(), 1u);
        EXPECT_EQ(prompts->boxes[0].icon, MessageIcon::None);
        // The message names the file and the reason, so the user can tell which choice was refused
        // and why.
        EXPECT_TRUE(prompts->boxes[0].text.contains(path)) << prompts->boxes[0].text.toStdString();
        EXPECT_TRUE(prompts->boxes[0].text.contains(c.reasonWord)) << prompts->boxes[0].text.toStdString();
        ExpectFirstPictureKept();
    }
}

// No picture has been converted in this dialog, so each save must stop at its message, before a
// chooser opens or a file is created.
TEST_F(ImageCommandTest, SavesWithoutAConvertedPictureAskNothingAndWriteNothing)
{
    Run(1008, {});
    Run(1009, {});
    EXPECT_EQ(prompts->BoxTexts(), (std::vector<QString>{kNoPicture, kNoPicture}));
    EXPECT_TRUE(prompts->choosers.empty());
    EXPECT_TRUE(Entries().isEmpty());
}

TEST_F(ImageCommandTest, CancelledUnreadableOrOversizedInputChangesNothing)
{
    ConvertFirstPicture();
    // An answer of nullopt is a cancelled chooser: the command ends without any message.
    Run(1007, {std::nullopt});
    EXPECT_TRUE(prompts->boxes.empty());
    ExpectFirstPictureKept();

    QFile huge(Path(QStringLiteral("huge.bmp")));  // sparse: no disk space is used
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    // 2^32 is one more than a 32-bit size can hold. The shift starts from a 64-bit 1, since
    // shifting an int that far is undefined.
    ASSERT_TRUE(huge.resize(qint64{1} << 32));
    huge.close();
    const std::pair<QString, QString> cases[] = {
        {Path(QStringLiteral("missing.bmp")), QStringLiteral("No such file")},
        {huge.fileName(), QStringLiteral("4294967296 bytes")},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path.toStdString());
        prompts->boxes.clear();
        Run(1007, {path});
        ASSERT_EQ(prompts->boxes.size(), 1u);
        EXPECT_TRUE(prompts->boxes[0].text.contains(path)) << prompts->boxes[0].text.toStdString();
        EXPECT_TRUE(prompts->boxes[0].text.contains(reason)) << prompts->boxes[0].text.toStdString();
        ExpectFirstPictureKept();
    }
}

// Writing a temporary file and renaming it over the old one needs rights on the folder alone and
// would replace a read-only file. This test holds the save to the rights of the file itself.
TEST_F(ImageCommandTest, AFileTheUserMayNotWriteIsRefusedWithTheCommandsOwnWords)
{
    // Changing the owner and the effective ids takes root, and root itself is not stopped by file
    // modes.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ConvertFirstPicture();
    // Open to all, so that a refusal can come from the file and not from the folder.
    ASSERT_EQ(::chmod(QFile::encodeName(Folder()).constData(), 0777), 0);
    const QString keep = WriteFile(QStringLiteral("keep.raw"), "keep"sv);
    ASSERT_EQ(::chown(QFile::encodeName(keep).constData(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(keep).constData(), 0444), 0);
    {
        // As the file's owner, who may rename in the folder but may not write the file.
        const AsNobody nobody;
        ASSERT_TRUE(nobody.acting);
        // The braces end the borrowed identity right after the save, so the checks and the cleanup
        // run as root again.
        Run(1008, {keep});
    }
    EXPECT_EQ(prompts->BoxTexts(),
        std::vector<QString>{QStringLiteral("open erro!\nCannot open \"%1\": Permission denied").arg(keep)});
    EXPECT_EQ(ReadFile(keep), "keep");
}

// Three failures at different points: while writing to a device, on creating the file, and part of
// the way through the text. Only a failure to open starts with the command's own words.
TEST_F(ImageCommandTest, FailedSavesNameTheFileAndLeaveNothingHalfWritten)
{
    // 20 x 2: a text of about 300 bytes.
    std::vector<std::vector<Bgr>> rows(2, std::vector<Bgr>(20, Bgr{0xFF, 0x00, 0x80}));
    Run(1007, {WriteFile(QStringLiteral("wide.bmp"), Bmp(20, 2).Pixels(PixelRows(20, rows)).Bytes())});
    prompts->boxes.clear();

    // A full device behind the chosen name.
    const QString full = Path(QStringLiteral("full.raw"));
    // The chosen name is a link to a device that opens normally and fails every write for lack of
    // space.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), full));
    Run(1008, {full});
    ASSERT_EQ(prompts->boxes.size(), 1u);
    EXPECT_TRUE(prompts->boxes[0].text.contains(full));
    EXPECT_TRUE(prompts->boxes[0].text.contains(QStringLiteral("No space left on device")));
    EXPECT_FALSE(prompts->boxes[0].text.startsWith(QStringLiteral("open erro!")));
    struct stat info { };
    ASSERT_EQ(::stat("/dev/full", &info), 0);
    // The save has to write through the link; renaming a finished file over its target would have
    // turned the device into a plain file.
    EXPECT_TRUE(S_ISCHR(info.st_mode));

    // A folder that does not exist: the output cannot be created.
    const QString nowhere = Path(QStringLiteral("missing/picture.txt"));
    Run(1009, {nowhere});
    ASSERT_EQ(prompts->boxes.size(), 2u);
    EXPECT_TRUE(prompts->boxes[1].text.startsWith(QStringLiteral("open erro!\n")));
    EXPECT_TRUE(prompts->boxes[1].text.contains(nowhere));

    // A disk that fills up half-way: the earlier file stays whole, no temporary is left.
    const QString existing = WriteFile(QStringLiteral("keep.txt"), "old"sv);
    {
        // The 40 values alone take 40 * 6 = 240 bytes, so writing stops at 100 with the text
        // unfinished. The limit ends with the braces, before the checks.
        const FileSizeLimit limit(100);
        Run(1009, {existing});
    }
    ASSERT_EQ(prompts->boxes.size(), 3u);
    EXPECT_TRUE(prompts->boxes[2].text.contains(existing)) << prompts->boxes[2].text.toStdString();
    EXPECT_FALSE(prompts->boxes[2].text.startsWith(QStringLiteral("open erro!")));
    EXPECT_EQ(ReadFile(existing), "old");
    // The full list of the folder: a temporary file left behind, or a folder made for the missing
    // path, would show up here.
    EXPECT_EQ(
        Entries(), (QStringList{QStringLiteral("full.raw"), QStringLiteral("keep.txt"), QStringLiteral("wide.bmp")}));
}

}  // namespace
