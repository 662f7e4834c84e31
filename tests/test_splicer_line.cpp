// SPDX-License-Identifier: Apache-2.0
// The splicer line along the bottom of the window, in every state it can show, and whether every
// word of it, and of the boxes that go with it, can be read at the dialog's size.

#include "dialog/Static.h"
#include "files/Sha256.h"
#include "support/CommandFixture.h"

#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>

#include <cerrno>

namespace {

// Drives the fixture's dialog against a simulated USB bus and checks what the splicer line says. A
// test arranges sim::Splicer(), its busses or its failures, and then calls LookForSplicers, waits
// for the dialog's own watch, or runs a command, before it reads the text back through Line().
// Where a test goes through a table, each case calls SetUp again and arranges the simulation after
// that, before the look or command that should notice it. ExpectLineFits measures the label with
// the text it has at that moment, and the last test measures the labels of message boxes in much
// the same way.
class SplicerLineTest : public CommandFixture {
protected:
    QString Line() const { return dlg->SplicerLineText(); }

    // Every line the label shows is wholly inside it, and it is inside the dialog, below every
    // control of the template.
    void ExpectLineFits() const
    {
        const QLabel* line = dlg->SplicerLine();
        SCOPED_TRACE(line->text().toStdString());
        // Compares the height the wrapped text needs at the label's present width with the height
        // the label has; a larger need would mean that the last lines are cut off.
        EXPECT_LE(line->heightForWidth(line->width()), line->height());
        // A widget's geometry() is in its parent's coordinates, so this check, and the one against
        // the controls below, means something only while the label and the controls are direct
        // children of the dialog.
        EXPECT_TRUE(dlg->rect().contains(line->geometry()));
        // Each name must belong to a widget of the dialog, since findChild gives null for an
        // unknown one and the result is used at once.
        for (const char* control : {"control1000", "control1003", "control1005", "control1006", "control1010"}) {
            const QWidget* widget = dlg->findChild<QWidget*>(QLatin1String(control));
            EXPECT_GE(line->geometry().top(), widget->geometry().bottom()) << control;
        }
        // No word is longer than the line is wide.
        for (const QString& word : line->text().split(QLatin1Char(' ')))
            EXPECT_LE(line->fontMetrics().horizontalAdvance(word), line->width()) << word.toStdString();
    }

    // The name is made from the length alone. Two calls with the same length therefore give the
    // same file, which does no harm because the contents are equal too.
    QString UpdateFile(size_t length)
    {
        return WriteFile(QStringLiteral("update-%1.bin").arg(length), std::string(length, '\x5a'));
    }
};

TEST_F(SplicerLineTest, BetweenCommandsItSaysWhichSplicerIsThere)
{
    const sim::DeviceEntry splicer{};
    const sim::DeviceEntry other{0x1234, 0x5678, true};
    // The port is given here because entries without one get it from their place on the bus: in
    // the cases below, the second device of the first bus is at 1-2.
    const sim::DeviceEntry named{.serial = "SN-B7", .port = "1-1.3"};
    struct Case {
        const char* name;
        sim::BusLayout busses;
        const char* bound;  // as ParseSplicerChoice reads it; null: none
        QString line;
    };
    // Busses are numbered from 1 and the devices on each from 2. In {{other, splicer}, {splicer}}
    // the foreign device takes 001:002, so the splicers are 001:003 and 002:002, and the line
    // names the first of them. Of the claim results, -EACCES and -EPERM both read as no permission
    // and -EBUSY as busy, while -EIO leaves the line at ready.
    const Case cases[] = {
        {"one", {{splicer}}, nullptr, QStringLiteral("Splicer 001:002 ready")},
        {"none", {{other}}, nullptr, QStringLiteral("No splicer connected: plug one in (lsusb shows it as 4711:2221)")},
        {"two: the first in bus order is used", {{other, splicer}, {splicer}}, nullptr,
            QStringLiteral("2 splicers: 001:003 is used (the Splicer menu chooses another)")},
        {"bound, there", {{splicer}, {splicer}}, "2:2", QStringLiteral("Splicer 002:002 ready")},
        {"bound, absent", {{splicer}}, "002:002", QStringLiteral("Splicer 002:002 is not connected")},
        // What a press would meet, told without opening: the node's rights, the interface's driver.
        {"no permission", {{sim::DeviceEntry{.claimResult = -EACCES}}}, nullptr,
            QStringLiteral(
                "Splicer 001:002: no permission: install 60-tarvel.rules or join the plugdev group, see README")},
        {"held by another program", {{sim::DeviceEntry{.claimResult = -EBUSY}}}, nullptr,
            QStringLiteral("Splicer 001:002: busy: another program holds its interface")},
        {"two, the used one busy", {{sim::DeviceEntry{.claimResult = -EBUSY}, splicer}}, nullptr,
            QStringLiteral("2 splicers: 001:002 is used: busy: another program holds its interface (the Splicer "
                           "menu chooses another)")},
        {"bound, no permission", {{splicer, sim::DeviceEntry{.claimResult = -EPERM}}}, "001:003",
            QStringLiteral(
                "Splicer 001:003: no permission: install 60-tarvel.rules or join the plugdev group, see README")},
        {"a claim that fails otherwise is no state a look can see", {{sim::DeviceEntry{.claimResult = -EIO}}}, nullptr,
            QStringLiteral("Splicer 001:002 ready")},
        // A splicer with a serial is named by it, beside its address.
        {"one with a serial", {{named}}, nullptr, QStringLiteral("Splicer SN-B7 (001:002) ready")},
        {"two, the used one with a serial", {{named, splicer}}, nullptr,
            QStringLiteral("2 splicers: SN-B7 (001:002) is used (the Splicer menu chooses another)")},
        {"bound by serial, there", {{splicer, named}}, "serial=SN-B7", QStringLiteral("Splicer SN-B7 (001:003) ready")},
        {"bound by serial, absent", {{splicer}}, "serial=SN-B7",
            QStringLiteral("Splicer serial SN-B7 is not connected")},
        {"bound by port, there", {{named, splicer}}, "port=1-2", QStringLiteral("Splicer 001:003 ready")},
        {"bound by port, absent", {{splicer}}, "port=1-1.3", QStringLiteral("Splicer port 1-1.3 is not connected")},
        {"bound by a serial two splicers have", {{named, sim::DeviceEntry{.serial = "SN-B7"}}}, "serial=SN-B7",
            QStringLiteral("Cannot tell which splicer to use: serial SN-B7 is shared by more than one splicer, at "
                           "ports 1-1.3, 1-2")},
        // A serial is shown as a person can read and type it.
        {"a serial with a control character and a byte that is not UTF-8",
            {{sim::DeviceEntry{.serial = std::string("SN\x01-\xFF", 5)}}}, nullptr,
            QStringLiteral("Splicer SN\\x01-\\xFF (001:002) ready")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Called again for every case, on top of the call GoogleTest makes before the test body,
        // so that no case starts from the busses or the binding of the one before.
        SetUp();
        sim::Splicer().busses = c.busses;
        // The parsed choice is dereferenced unchecked, so every bound string in the table has to
        // be one that ParseSplicerChoice accepts. Leading zeros make no difference: "2:2" and
        // "002:002" both come out as splicer 002:002.
        if (c.bound)
            dlg->BindSplicer(*ParseSplicerChoice(c.bound));
        dlg->LookForSplicers();
        EXPECT_EQ(Line(), c.line);
        ExpectLineFits();
        // A look opens nothing: another program's claim must never meet ours.
        for (const std::string& call : sim::Calls())
            EXPECT_EQ(call.rfind("usb_open", 0), std::string::npos) << call;
    }
}

TEST_F(SplicerLineTest, ItFollowsAPlugAndAnUnplugWithoutACommand)
{
    sim::Splicer().busses.clear();
    dlg->LookForSplicers();
    // The waits below prove something only from a known start: once the line says that no splicer
    // is there, a later "ready" must come from the watch, as the test makes no further look
    // itself.
    ASSERT_EQ(Line(), QStringLiteral("No splicer connected: plug one in (lsusb shows it as 4711:2221)"));
    // The watch looks on its own; the test waits for the line to change.
    sim::Splicer().busses = {{sim::DeviceEntry{}}};
    // Waits up to 6000 turns of 10 ms, about a minute. It has to be qWait and not a plain sleep,
    // because qWait keeps the event loop running for the dialog. The line is returned even when
    // time runs out, so that a failed comparison prints what it really said.
    const auto waitFor = [this](const QString& text) {
        for (int turn = 0; turn < 6000 && Line() != text; ++turn)
            QTest::qWait(10);
        return Line();
    };
    EXPECT_EQ(waitFor(QStringLiteral("Splicer 001:002 ready")), QStringLiteral("Splicer 001:002 ready"));
    // A claim of another client, as another program's would be, and its release.
    const sim::ClientId other = sim::Splicer().Open(0);
    // Without a successful claim there would be no busy state to wait for, and the next wait would
    // run its full minute.
    ASSERT_EQ(sim::Splicer().ClaimInterface(other), 0);
    const QString busy = QStringLiteral("Splicer 001:002: busy: another program holds its interface");
    EXPECT_EQ(waitFor(busy), busy);
    sim::Splicer().Close(other);
    EXPECT_EQ(waitFor(QStringLiteral("Splicer 001:002 ready")), QStringLiteral("Splicer 001:002 ready"));
    sim::Splicer().busses.clear();
    EXPECT_EQ(waitFor(QStringLiteral("No splicer connected: plug one in (lsusb shows it as 4711:2221)")),
        QStringLiteral("No splicer connected: plug one in (lsusb shows it as 4711:2221)"));
}

TEST_F(SplicerLineTest, WhileAnUpdateRunsItCountsBlocksWithRateAndTimeLeft)
{
    // Every transfer takes a millisecond, so the display refreshes many times during 200 blocks.
    sim::Splicer().latency = std::chrono::microseconds(1000);
    QStringList seen;
    // Run returns only after the command, so the line has to be sampled from inside it. Each new
    // text of control1005 serves as the tick; that text itself is not looked at.
    QObject::connect(dlg->findChild<CStatic*>(QStringLiteral("control1005")), &CStatic::windowTextSet, dlg.get(),
        [&] { seen << Line(); });
    // 200 * 64 is 12800 bytes, which fills 200 blocks with no remainder. As 12.5 KiB it appears
    // rounded down, as 12 KiB, in the closing line.
    const QString file = UpdateFile(200 * 64);
    Run(1006, {file});
    const QRegularExpression progress(
        QStringLiteral("^001:002  program update  (\\d+) %  (\\d+) of 200 blocks  \\d+ KiB/s  \\d+:\\d\\d left$"));
    // The samples may hold other texts as well, so only those in the form of a progress line are
    // kept. At least one is required, or the loop below would pass without checking anything.
    const QStringList during = seen.filter(progress);
    ASSERT_FALSE(during.isEmpty()) << seen.join(QLatin1Char('\n')).toStdString();
    for (const QString& text : during) {
        const QRegularExpressionMatch match = progress.match(text);
        // The percentage is rounded down: at 33 of 200 blocks, 3300 / 200 gives 16, not 17.
        EXPECT_EQ(match.captured(1).toInt(), match.captured(2).toInt() * 100 / 200) << text.toStdString();
    }
    // The file's checksum begins as sha256sum's does, so that the update can be matched to a release.
    const QString digest = QString::fromStdString(Sha256Hex(ReadBytes(file)).substr(0, 12));
    EXPECT_TRUE(QRegularExpression(
        QStringLiteral("^Done: program update, 12 KiB \\(200 blocks, sha256 %1\\) to 001:002 in \\d+\\.\\d s$")
            .arg(digest))
                    .match(Line())
                    .hasMatch())
        << Line().toStdString();
    ExpectLineFits();
    // The outcome stays until the next command; the watch does not replace it.
    dlg->LookForSplicers();
    EXPECT_TRUE(Line().startsWith(QStringLiteral("Done: ")));
}

TEST_F(SplicerLineTest, ItEndsWithTheOutcomeOfEachCommandThatUsedTheSplicer)
{
    const QString frameFile = Path(QStringLiteral("frame.bin"));
    struct Case {
        const char* name;
        int command;
        std::function<void()> arrange;
        // The replies to the prompts of the command, in order. A nullopt stands for a prompt the
        // user cancels, as in the case whose frame is not saved.
        std::vector<std::optional<QString>> answers;
        QRegularExpression line;
    };
    // A failure is given as successes first, then failing attempts. With {1998, 50} the header and
    // 1997 blocks go through and block 1998 fails; 199800 / 16384 rounds down to the 12 % in the
    // text. An update of 100 bytes counts as 2 blocks, since the 36 bytes after the first 64 need
    // one of their own. The update files are written while this table is built, before the SetUp
    // calls in the loop, so SetUp must leave them in place.
    const Case cases[] = {
        {"an update, unplugged mid-way", 1006,
            [] {
                // The error every failing attempt reports, as a negative errno value; the cause in
                // the line is chosen by it.
                sim::Splicer().failureResult = -ENODEV;
                sim::Splicer().writeFailures.push_back({1998, 50});
            },
            {UpdateFile(16384 * 64)},
            QRegularExpression(QStringLiteral("^Failed at block 1998 of 16384 \\(12 %\\): the splicer is gone: it "
                                              "was unplugged or switched off\\. It holds an incomplete update: "
                                              "reconnect it and run the update again\\.$"))},
        {"no permission", 1010,
            [] {
                sim::Splicer().failureResult = -EACCES;
                // With no success before it the very first transfer fails, so the expected line
                // names no block and does not speak of an incomplete update.
                sim::Splicer().writeFailures.push_back({0, 50});
            },
            {UpdateFile(100)},
            QRegularExpression(QStringLiteral("^Failed: no permission on 001:002: install 60-tarvel\\.rules or "
                                              "join the plugdev group, see README$"))},
        {"busy", 1002,
            [] {
                sim::Splicer().failureResult = -EBUSY;
                sim::Splicer().writeFailures.push_back({0, 50});
            },
            {UpdateFile(101)},
            QRegularExpression(
                QStringLiteral("^Failed: splicer 001:002 is busy: another program holds its interface$"))},
        {"a frame read and saved", 1012, [] {}, {frameFile},
            QRegularExpression(QStringLiteral("^Read 300 KiB from 001:002 in \\d+\\.\\d s, saved to ")
                + QRegularExpression::escape(frameFile) + QLatin1Char('$'))},
        {"an update that needed retries says so", 1006,
            [] {
                // After five successes three attempts fail and the fourth goes through, so the
                // update still ends as done, with 3 retries to report.
                sim::Splicer().writeFailures.push_back({5, 3});
            },
            {UpdateFile(100 * 64)},
            QRegularExpression(QStringLiteral("^Done: .* in \\d+\\.\\d s, 3 retries: check the cable and hub$"))},
        {"a frame read with a retry", 1012,
            [] {
                sim::Splicer().readFailures.push_back({2, 1});
            },
            {frameFile},
            QRegularExpression(QStringLiteral("^Read 300 KiB from 001:002 in \\d+\\.\\d s, saved to ")
                + QRegularExpression::escape(frameFile) + QStringLiteral(", 1 retry$"))},
        {"a frame read, its save cancelled", 1012, [] {}, {std::nullopt},
            QRegularExpression(QStringLiteral("^Read 300 KiB from 001:002 in \\d+\\.\\d s, not saved$"))},
        {"an update of a splicer with a serial names it", 1006,
            [] { sim::Splicer().busses = {{sim::DeviceEntry{.serial = "SN-B7"}}}; }, {UpdateFile(100)},
            QRegularExpression(QStringLiteral(
                "^Done: program update, 100 bytes \\(2 blocks, sha256 [0-9a-f]{12}\\) to SN-B7 \\(001:002\\) in "
                "\\d+\\.\\d s$"))},
        {"no splicer: the line says so between commands", 1006, [] { sim::Splicer().busses.clear(); }, {},
            QRegularExpression(QStringLiteral("^No splicer connected: plug one in"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Has to follow SetUp, which would otherwise undo the faults and busses arranged here.
        c.arrange();
        prompts->answers.assign(c.answers.begin(), c.answers.end());
        dlg->OnCommand(c.command);
        // For a command that used the splicer, this look must leave the outcome standing. In the
        // last case no splicer was there to use, and the line goes back to what a look finds.
        dlg->LookForSplicers();
        EXPECT_TRUE(c.line.match(Line()).hasMatch()) << Line().toStdString();
        ExpectLineFits();
    }
}

TEST_F(SplicerLineTest, EveryBoxShowsItsTextAndItsCauseWhole)
{
    // The longest cause there is, under each of the device boxes.
    const QString cause = QStringLiteral(
        "Failed at block 1998 of 16384 (12 %): the splicer is gone: it was unplugged or switched off. It holds an "
        "incomplete update: reconnect it and run the update again.");
    for (const char* text : {"error writing", "error reading! ", "error usb_set_configuration !"}) {
        SCOPED_TRACE(text);
        std::unique_ptr<QMessageBox> box = MakeMessageBox(dlg.get(), QString::fromUtf8(text), MessageIcon::None, cause);
        // Shown without being run, since a modal box would block the test. The events are
        // processed first because the labels have their final sizes only after the box has been
        // laid out.
        box->show();
        QCoreApplication::processEvents();
        EXPECT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->informativeText(), cause);
        for (const QLabel* label : box->findChildren<QLabel*>()) {
            // A label without text, such as one that carries only an icon, or one that is hidden
            // has no words that could be cut off.
            if (label->text().isEmpty() || !label->isVisible())
                continue;
            SCOPED_TRACE(label->text().toStdString());
            EXPECT_TRUE(box->rect().contains(label->geometry()));
            // A wrapping label needs the height of its text folded at the present width; one that
            // does not wrap needs the height of its size hint.
            const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
            EXPECT_LE(needed, label->height());
            // Width is checked only here, because a wrapping label folds its text into more lines,
            // which the height check above already covers.
            if (!label->wordWrap()) {
                EXPECT_LE(label->sizeHint().width(), label->width());
            }
        }
    }
}

}  // namespace
