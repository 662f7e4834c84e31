// SPDX-License-Identifier: Apache-2.0
// A dialog bound to one splicer of a bench (Tarvel --device, --serial or --port): its title, its
// D-Bus name, and the splicer its device commands open.

#include "dialog/CommandBus.h"
#include "support/CliRunner.h"
#include "support/CommandFixture.h"
#include "support/SimTranscript.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>

namespace {

class BoundWindow : public CommandFixture { };

// What a bus name may be: elements of [A-Za-z0-9_-], none beginning with a digit, 255 bytes at most.
bool IsBusName(const QString& name)
{
    static const QRegularExpression element(QStringLiteral("^[A-Za-z_-][A-Za-z0-9_-]*$"));
    const QStringList elements = name.split(QLatin1Char('.'));
    return name.size() <= 255 && elements.size() >= 2
        && std::all_of(
            elements.begin(), elements.end(), [](const QString& part) { return element.match(part).hasMatch(); });
}

TEST_F(BoundWindow, TitleAndBusNameNameTheSplicer)
{
    const QString plain = dlg->windowTitle();
    EXPECT_EQ(BusServiceName(std::nullopt), QStringLiteral("org.tarvel.Tarvel"));
    struct Case {
        std::string choice;  // as ParseSplicerChoice reads it
        const char* title;  // null: too long to write out
        const char* name;
    };
    const std::string longSerial(378, 'A');
    const Case cases[] = {
        {"1:5", " [001:005]", "org.tarvel.Tarvel.Bus001.Dev005"},
        {"012:127", " [012:127]", "org.tarvel.Tarvel.Bus012.Dev127"},
        // What a replug leaves as it is: the serial, or the USB port path.
        {"serial=SN-B7", " [serial SN-B7]", "org.tarvel.Tarvel.Serial.SN-B7"},
        {"port=1-1.3", " [port 1-1.3]", "org.tarvel.Tarvel.Port._31-1_2E3"},
        // Each byte a bus name cannot take as _XX, '_' itself too, so that no two serials meet.
        {"serial=0042_a b", " [serial 0042_a b]", "org.tarvel.Tarvel.Serial._30042_5Fa_20b"},
        {"serial=0042 a_b", " [serial 0042 a_b]", "org.tarvel.Tarvel.Serial._30042_20a_5Fb"},
        {"serial=Zürich/7", " [serial Zürich/7]", "org.tarvel.Tarvel.Serial.Z_C3_BCrich_2F7"},
        // Too long for a bus name: cut, with a hash of the whole serial, so that two that begin alike differ.
        {"serial=" + longSerial, nullptr, nullptr},
        {"serial=" + longSerial.substr(1) + "B", nullptr, nullptr},
    };
    QStringList names;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        const std::optional<SplicerChoice> choice = ParseSplicerChoice(c.choice);
        ASSERT_TRUE(choice);
        CTarvelDlg bound(nullptr, std::make_unique<ScriptedPrompts>());
        bound.BindSplicer(*choice);
        EXPECT_EQ(bound.BoundSplicer(), choice);
        const QString name = BusServiceName(choice);
        EXPECT_TRUE(IsBusName(name)) << name.toStdString();
        names << name;
        if (c.title) {
            EXPECT_EQ(bound.windowTitle(), plain + QString::fromUtf8(c.title));
            EXPECT_EQ(name.toStdString(), c.name);
        }
    }
    EXPECT_EQ(names.removeDuplicates(), 0) << names.join(u'\n').toStdString();
    EXPECT_TRUE(names.back().startsWith(QStringLiteral("org.tarvel.Tarvel.Serial.AAAA"))) << names.back().toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("__[0-9A-F]{16}$")).match(names.back()).hasMatch())
        << names.back().toStdString();
}

TEST_F(BoundWindow, DeviceCommandsOpenTheBoundSplicerOnly)
{
    const QString update = WriteFile(QStringLiteral("u.bin"), std::string(200, 'x'));
    struct Case {
        const char* name;
        const char* bound;  // as ParseSplicerChoice reads it; null: a plain window
        int command;
        std::vector<std::string> opens;
        bool done;
    };
    const Case cases[] = {
        // The first splicer cannot be opened: the plain window stops there, as it always has.
        {"plain window, update", nullptr, 1006, {"usb_open 4711:2221 001:002 -> null"}, false},
        {"bound to the second, update", "1:3", 1006, {"usb_open 4711:2221 001:003 -> ok"}, true},
        {"bound to the second, read-back", "001:003", 1012, {"usb_open 4711:2221 001:003 -> ok"}, true},
        {"bound to one that is not there", "001:009", 1006, {}, false},
        {"bound by the second's serial", "serial=SN-B7", 1006, {"usb_open 4711:2221 001:003 -> ok"}, true},
        {"bound by the second's port", "port=1-1.3", 1012, {"usb_open 4711:2221 001:003 -> ok"}, true},
        {"bound by a serial that is not there", "serial=SN-X9", 1006, {}, false},
        {"bound by a port that is not there", "port=1-1.4", 1012, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        sim::Splicer().busses
            = {{sim::DeviceEntry{.openable = false}, sim::DeviceEntry{.serial = "SN-B7", .port = "1-1.3"}}};
        QFile::remove(Path(QStringLiteral("f.bin")));
        auto scripted = std::make_unique<ScriptedPrompts>();
        ScriptedPrompts* script = scripted.get();
        CTarvelDlg window(nullptr, std::move(scripted));
        if (c.bound)
            window.BindSplicer(*ParseSplicerChoice(c.bound));
        script->answers = {c.command == 1006 ? update : Path(QStringLiteral("f.bin"))};
        window.OnCommand(c.command);
        EXPECT_EQ(CallsStartingWith("usb_open"), c.opens);
        const bool done
            = c.command == 1006 ? !sim::Splicer().received.empty() : QFile::exists(Path(QStringLiteral("f.bin")));
        EXPECT_EQ(done, c.done);
    }
}

// Tarvel --serial as a bench starts it: the window takes the serial's bus name, and its line and
// commands follow that splicer, which is not the first found. The options that bind a window take
// one splicer, named once.
TEST_F(BoundWindow, TarvelStartedWithSerialTakesItsBusNameAndThatSplicer)
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        GTEST_SKIP() << "dbus-daemon is not installed";
    QProcess bus;
    bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    ASSERT_TRUE(bus.waitForReadyRead(60000));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    QProcessEnvironment environment = CliEnvironment(Folder(), Path(QStringLiteral("transcript.txt")));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(
        QStringLiteral("TARVEL_SIM_DEVICES"), QStringLiteral("4711:2221,4711:2221@serial=SN-B7@port=1-1.3"));
    const auto start = [&](QProcess& window, const QStringList& arguments) {
        window.setProcessEnvironment(environment);
        window.start(QStringLiteral(TARVEL_APP), arguments);
    };

    struct Refused {
        QStringList arguments;
        const char* said;
    };
    const Refused refused[] = {
        {{QStringLiteral("--device"), QStringLiteral("1:3"), QStringLiteral("--serial"), QStringLiteral("SN-B7")},
            "Tarvel: --device, --serial and --port each name the one splicer: give only one of them\n"},
        {{QStringLiteral("--serial"), QStringLiteral("SN-B7"), QStringLiteral("--port"), QStringLiteral("1-1.3")},
            "Tarvel: --device, --serial and --port each name the one splicer: give only one of them\n"},
        {{QStringLiteral("--serial"), QString()}, "Tarvel: --serial takes a value: an empty one names no splicer\n"},
        {{QStringLiteral("--port"), QString()}, "Tarvel: --port takes a value: an empty one names no splicer\n"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.arguments.join(u' ').toStdString());
        QProcess window;
        start(window, r.arguments);
        ASSERT_TRUE(window.waitForFinished(60000));
        EXPECT_EQ(window.exitCode(), 2);
        // Its last line: Qt may warn of the environment before it.
        const QString err = QString::fromUtf8(window.readAllStandardError());
        EXPECT_TRUE(err.endsWith(QString::fromUtf8(r.said))) << err.toStdString();
    }

    QProcess window;
    start(window, {QStringLiteral("--serial"), QStringLiteral("SN-B7")});
    QDBusConnection caller = QDBusConnection::connectToBus(address, QStringLiteral("bench"));
    const QString name = QStringLiteral("org.tarvel.Tarvel.Serial.SN-B7");
    EXPECT_TRUE(QTest::qWaitFor([&] { return caller.interface()->isServiceRegistered(name).value(); }, 60000))
        << window.readAllStandardError().toStdString();
    const auto get = [&](const char* property) {
        QDBusMessage message = QDBusMessage::createMethodCall(name, QString::fromLatin1(kBusObjectPath),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        message << QString::fromLatin1(kBusInterface) << QString::fromLatin1(property);
        const QDBusReply<QDBusVariant> reply = caller.call(message);
        return reply.isValid() ? reply.value().variant().toString() : reply.error().message();
    };
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return get("SplicerLine") == QStringLiteral("Splicer SN-B7 (001:003) ready"); }, 60000))
        << get("SplicerLine").toStdString();
    EXPECT_EQ(get("Splicer"), QStringLiteral("001:003"));
    EXPECT_EQ(get("SplicerSerial"), QStringLiteral("SN-B7"));
    // The dialog's Cancel closes it, and the program ends.
    QDBusMessage cancel = QDBusMessage::createMethodCall(
        name, QString::fromLatin1(kBusObjectPath), QString::fromLatin1(kBusInterface), QStringLiteral("Command"));
    cancel << 2;
    caller.call(cancel);
    EXPECT_TRUE(window.waitForFinished(60000));
    EXPECT_EQ(window.exitCode(), 0);
    QDBusConnection::disconnectFromBus(QStringLiteral("bench"));
    bus.kill();
    bus.waitForFinished();
}

}  // namespace
