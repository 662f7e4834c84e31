// SPDX-License-Identifier: Apache-2.0
// A dialog bound to one splicer of a bench (Tarvel --device): its title, its D-Bus name, and the
// splicer its device commands open.

#include "dialog/CommandBus.h"
#include "support/CommandFixture.h"
#include "support/SimTranscript.h"

namespace {

class BoundWindow : public CommandFixture { };

TEST_F(BoundWindow, TitleAndBusNameNameTheSplicer)
{
    const QString plain = dlg->windowTitle();
    EXPECT_EQ(BusServiceName(std::nullopt), QStringLiteral("org.tarvel.Tarvel"));
    struct Case {
        DeviceAddress address;
        const char* title;
        const char* name;
    };
    for (const Case& c : {Case{{1, 5}, " [001:005]", "org.tarvel.Tarvel.Bus001.Dev005"},
             Case{{12, 127}, " [012:127]", "org.tarvel.Tarvel.Bus012.Dev127"}}) {
        CTarvelDlg bound(nullptr, std::make_unique<ScriptedPrompts>());
        bound.BindSplicer(c.address);
        EXPECT_EQ(bound.windowTitle(), plain + QLatin1String(c.title));
        EXPECT_EQ(BusServiceName(c.address), QLatin1String(c.name));
        EXPECT_EQ(bound.BoundSplicer(), c.address);
    }
}

TEST_F(BoundWindow, DeviceCommandsOpenTheBoundSplicerOnly)
{
    const QString update = WriteFile(QStringLiteral("u.bin"), std::string(200, 'x'));
    struct Case {
        const char* name;
        std::optional<DeviceAddress> bound;
        int command;
        std::vector<std::string> opens;
        bool done;
    };
    const Case cases[] = {
        // The first splicer cannot be opened: the plain window stops there, as it always has.
        {"plain window, update", std::nullopt, 1006, {"usb_open 4711:2221 001:002 -> null"}, false},
        {"bound to the second, update", DeviceAddress{1, 3}, 1006, {"usb_open 4711:2221 001:003 -> ok"}, true},
        {"bound to the second, read-back", DeviceAddress{1, 3}, 1012, {"usb_open 4711:2221 001:003 -> ok"}, true},
        {"bound to one that is not there", DeviceAddress{1, 9}, 1006, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        sim::Splicer().busses = {{sim::DeviceEntry{.openable = false}, sim::DeviceEntry{}}};
        QFile::remove(Path(QStringLiteral("f.bin")));
        auto scripted = std::make_unique<ScriptedPrompts>();
        ScriptedPrompts* script = scripted.get();
        CTarvelDlg window(nullptr, std::move(scripted));
        if (c.bound)
            window.BindSplicer(*c.bound);
        script->answers = {c.command == 1006 ? update : Path(QStringLiteral("f.bin"))};
        window.OnCommand(c.command);
        EXPECT_EQ(CallsStartingWith("usb_open"), c.opens);
        const bool done
            = c.command == 1006 ? !sim::Splicer().received.empty() : QFile::exists(Path(QStringLiteral("f.bin")));
        EXPECT_EQ(done, c.done);
    }
}

}  // namespace
