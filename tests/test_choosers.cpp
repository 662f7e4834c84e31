// SPDX-License-Identifier: Apache-2.0
// The window's file choosers: the title each shows, the kind of file each chooses, and the folder
// each starts in, the one where a file of its kind was last chosen, kept for the next window.

#include "formats/FrameFormat.h"
#include "support/BmpBuilder.h"
#include "support/CommandFixture.h"
#include "support/ScopedVariable.h"
#include "support/TempFolder.h"

#include <QDir>
#include <QFile>

#include <functional>
#include <utility>

namespace {

// Opens the window's file choosers by running its commands with scripted answers, then checks the
// title, file kind and start folder that each chooser was given. Every test works in the fixture's
// folder and in a state folder of its own, which stays the same object for the whole test. Calling
// SetUp again therefore gives a new window that still finds what earlier windows kept, while Run
// goes on in the current one. The order of the calls within a test matters, since each file chosen
// changes where the next chooser of its kind starts.
class ChooserTest : public CommandFixture {
protected:
    QString MakeFolder(const QString& name) const
    {
        // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns
        // a value.
        EXPECT_TRUE(QDir().mkpath(Path(name)));
        return Path(name);
    }

    // A file in a subfolder, such as "frames/a.bin", is written only after MakeFolder has made
    // that folder.
    QString Frame(const QString& name) const { return WriteFile(name, std::vector<uint8_t>(kFrameBytes, 0x20)); }
    QString Picture(const QString& name) const
    {
        return WriteFile(
            name, Bmp(3, 2).Pixels(PixelRows(3, std::vector(2, std::vector<Bgr>(3, {0x40, 0x80, 0xC0})))).Bytes());
    }

    // Runs the command in a new window, as the next run of Tarvel would, and gives the folder
    // each of its choosers started in.
    std::vector<QString> StartFoldersInANewWindow(int command, std::initializer_list<std::optional<QString>> answers)
    {
        // Called by hand on top of the call the test framework makes before each test. It renews
        // the window and its prompts but not the members below, so the state folder carries over.
        // In answers, nullopt is a cancelled chooser.
        SetUp();
        Run(command, answers);
        std::vector<QString> folders;
        // An empty start folder means the chooser was given none and opens in the working folder.
        for (const FileDialogSpec& chooser : prompts->choosers)
            folders.push_back(chooser.startFolder);
        return folders;
    }

    QString StateFolder() const { return QString::fromStdString(m_state.path().string()); }

private:
    // A state folder of this test's own, whatever the test program ran before.
    TempFolder m_state;
    // Declared after m_state because its initializer reads that folder's path, and so also
    // destroyed before the folder is. Both exist before the framework first calls SetUp, so the
    // first window already sees the variable.
    ScopedVariable m_stateHome{"XDG_STATE_HOME", m_state.path().string()};
};

TEST_F(ChooserTest, EachChooserHasItsTitleAndItsKindOfFile)
{
    struct Chooser {
        QString title;
        FileKind files;
    };
    // One command in a new window: prepare runs after SetUp and before the command, answers are
    // used up in order, and choosers lists what the command must open, in the same order.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        int command;
        std::vector<QString> answers;
        std::vector<Chooser> choosers;
    };
    const QString frame = Frame(QStringLiteral("frame.bin"));
    const QString picture = Picture(QStringLiteral("picture.bmp"));
    const QString update = WriteFile(QStringLiteral("update.bin"), std::string(200, 'u'));
    const QString rbf = WriteFile(QStringLiteral("input.rbf"), std::string(10, 'r'));
    const auto nothing = [] {};
    // The two save commands need a converted picture, so this runs the conversion first. The
    // chooser it opens isn't part of the case and is cleared in the loop.
    const auto convertPicture = [&] { Run(1007, {picture}); };
    // Set once the window exists, so the expected title shows the splicer as the command finds it.
    // The cases that follow expect a plain 001:002 again, which relies on SetUp to put the
    // simulated bus back.
    const auto splicerWithSerial = [] { sim::Splicer().busses = {{sim::DeviceEntry{.serial = "SN-B7"}}}; };
    const Case cases[] = {
        {"program update", nothing, 1006, {update},
            {{QStringLiteral("Program update for 001:002"), FileKind::Updates}}},
        {"firmware update", nothing, 1010, {update},
            {{QStringLiteral("Firmware update for 001:002"), FileKind::Updates}}},
        {"update 0x55", nothing, 1002, {update}, {{QStringLiteral("Update 0x55 for 001:002"), FileKind::Updates}}},
        {"update 0x22", nothing, 1004, {update}, {{QStringLiteral("Update 0x22 for 001:002"), FileKind::Updates}}},
        {"an update of a splicer with a serial", splicerWithSerial, 1006, {update},
            {{QStringLiteral("Program update for SN-B7 (001:002)"), FileKind::Updates}}},
        {"frame read-back", nothing, 1012, {Path(QStringLiteral("read.bin"))},
            {{QStringLiteral("Frame read-back for 001:002"), FileKind::Frames}}},
        {"a read-back of a splicer with a serial", splicerWithSerial, 1012, {Path(QStringLiteral("read.bin"))},
            {{QStringLiteral("Frame read-back for SN-B7 (001:002)"), FileKind::Frames}}},
        // The toolkit's own title, where the chooser sets none.
        {"grey frame view", nothing, 1013, {frame}, {{QString(), FileKind::Frames}}},
        {"packed frame view", nothing, 1014, {frame}, {{QString(), FileKind::Frames}}},
        {"frame to BMP", nothing, 1015, {frame, Path(QStringLiteral("out.bmp"))},
            {{QString(), FileKind::Frames}, {QString(), FileKind::Pictures}}},
        {"picture conversion", nothing, 1007, {picture}, {{QString(), FileKind::Pictures}}},
        {"picture save", convertPicture, 1008, {Path(QStringLiteral("picture.raw"))},
            {{QStringLiteral("保存图像文件："), FileKind::Pictures}}},
        {"picture text save", convertPicture, 1009, {Path(QStringLiteral("picture.txt"))},
            {{QStringLiteral("保存图像TXT文件："), FileKind::Pictures}}},
        {"firmware preparation", nothing, 1011,
            {rbf, Path(QStringLiteral("firmware.txt")), Path(QStringLiteral("firmware.bin"))},
            {{QStringLiteral("打开rbf文件"), FileKind::Firmware},
                {QStringLiteral("保存固件TXT文件："), FileKind::Firmware},
                {QStringLiteral("保存固件bin文件："), FileKind::Firmware}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.prepare();
        // Drops what prepare opened, so that index 0 is the first chooser of the command under
        // test.
        prompts->choosers.clear();
        for (const QString& answer : c.answers)
            prompts->answers.push_back(answer);
        dlg->OnCommand(c.command);
        // An answer left over means the command opened fewer choosers than the case lists.
        EXPECT_TRUE(prompts->answers.empty());
        prompts->answers.clear();
        // Fatal, as the loop below indexes both lists by the same k.
        ASSERT_EQ(prompts->choosers.size(), c.choosers.size());
        for (size_t k = 0; k < c.choosers.size(); ++k) {
            EXPECT_EQ(prompts->choosers[k].title, c.choosers[k].title) << k;
            EXPECT_EQ(prompts->choosers[k].fileKind, c.choosers[k].files) << k;
        }
    }
}

TEST_F(ChooserTest, AChooserStartsWhereAFileOfItsKindWasLastChosenAlsoInTheNextWindow)
{
    const QString frames = MakeFolder(QStringLiteral("frames"));
    const QString pictures = MakeFolder(QStringLiteral("pictures"));
    const QString frameA = Frame(QStringLiteral("frames/a.bin"));
    const QString picture = Picture(QStringLiteral("pictures/p.bmp"));

    // Nothing kept yet: the working folder, as ever.
    EXPECT_EQ(StartFoldersInANewWindow(1013, {frameA}), std::vector<QString>{QString()});
    // The folder is on disk as soon as the command has run, while that window is still open.
    EXPECT_TRUE(QFile::exists(StateFolder() + QStringLiteral("/tarvel/folders.json")));
    // Another chooser of frames starts there; those of the other kinds do not.
    EXPECT_EQ(StartFoldersInANewWindow(1014, {frameA}), std::vector<QString>{frames});
    // Starts with nothing kept for pictures, but its answer then keeps the pictures folder, which
    // the export below relies on.
    EXPECT_EQ(StartFoldersInANewWindow(1007, {picture}), std::vector<QString>{QString()});
    EXPECT_EQ(StartFoldersInANewWindow(1006, {std::nullopt}), std::vector<QString>{QString()});
    // Just one start folder comes back although this command can open three choosers: cancelling
    // the first ends it.
    EXPECT_EQ(StartFoldersInANewWindow(1011, {std::nullopt}), std::vector<QString>{QString()});
    // Each kind keeps its own: the export's frame starts among the frames, its BMP among the pictures.
    EXPECT_EQ(StartFoldersInANewWindow(1015, {frameA, Path(QStringLiteral("out.bmp"))}),
        (std::vector<QString>{frames, pictures}));
    // The export's out.bmp was saved directly in the test's folder, so that has replaced pictures
    // as the place for this kind.
    EXPECT_EQ(StartFoldersInANewWindow(1007, {picture}), std::vector<QString>{Folder()});
    // In the same window too, the next chooser of a kind starts where the last one ended.
    const QString elsewhere = MakeFolder(QStringLiteral("elsewhere"));
    // Run stays in the window of the 1007 call above, whose chooser is still at index 0. These two
    // add index 1, which starts in frames and ends in elsewhere, and index 2, which starts in
    // elsewhere.
    Run(1013, {Frame(QStringLiteral("elsewhere/b.bin"))});
    Run(1014, {std::nullopt});
    ASSERT_EQ(prompts->choosers.size(), 3u);
    EXPECT_EQ(prompts->choosers[1].startFolder, frames);
    EXPECT_EQ(prompts->choosers[2].startFolder, elsewhere);
}

TEST_F(ChooserTest, ACancelledChooserKeepsNothing)
{
    const QString frames = MakeFolder(QStringLiteral("frames"));
    const QString frame = Frame(QStringLiteral("frames/a.bin"));
    EXPECT_EQ(StartFoldersInANewWindow(1006, {std::nullopt}), std::vector<QString>{QString()});
    // The same call again: had the first cancel kept a folder, it would show here.
    EXPECT_EQ(StartFoldersInANewWindow(1006, {std::nullopt}), std::vector<QString>{QString()});
    EXPECT_EQ(StartFoldersInANewWindow(1013, {frame}), std::vector<QString>{QString()});
    EXPECT_EQ(StartFoldersInANewWindow(1013, {std::nullopt}), std::vector<QString>{frames});
    // A cancel doesn't clear a kept folder either: the cancelled run before this one left frames
    // in place.
    EXPECT_EQ(StartFoldersInANewWindow(1013, {std::nullopt}), std::vector<QString>{frames});
}

TEST_F(ChooserTest, AFolderThatIsGoneFallsBackToTheWorkingFolder)
{
    const QString gone = MakeFolder(QStringLiteral("gone"));
    const QString pictures = MakeFolder(QStringLiteral("pictures"));
    EXPECT_EQ(StartFoldersInANewWindow(1013, {Frame(QStringLiteral("gone/a.bin"))}), std::vector<QString>{QString()});
    // A second kind whose folder stays, to show that losing one folder leaves the other kinds
    // alone.
    EXPECT_EQ(
        StartFoldersInANewWindow(1007, {Picture(QStringLiteral("pictures/p.bmp"))}), std::vector<QString>{QString()});
    // Fatal, since the checks below mean nothing while the folder is still there.
    ASSERT_TRUE(QDir(gone).removeRecursively());
    // Cancelled, so that no other folder is kept for frames and the last check still meets the
    // path of gone.
    EXPECT_EQ(StartFoldersInANewWindow(1013, {std::nullopt}), std::vector<QString>{QString()});
    EXPECT_EQ(StartFoldersInANewWindow(1007, {std::nullopt}), std::vector<QString>{pictures});
    // A file where the folder was is no folder either.
    WriteFile(QStringLiteral("gone"), std::string("not a folder"));
    // The kept path exists again, so a check for existence alone would accept it; it has to be a
    // folder.
    EXPECT_EQ(StartFoldersInANewWindow(1013, {std::nullopt}), std::vector<QString>{QString()});
}

}  // namespace
