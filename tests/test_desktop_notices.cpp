// SPDX-License-Identifier: Apache-2.0
// The window's word to the desktop when a long transfer ends, to a notification server of the
// test's own (python3-dbusmock's notification daemon) on a bus of its own. How long a job took is
// read from a job clock the test steers: no test waits ten seconds.

#include "dialog/JobNotifier.h"
#include "support/CommandFixture.h"
#include "support/MockBus.h"
#include "support/TierSkip.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace {

// Each reading of the steered job clock comes this many seconds after the one before.
std::atomic<int> g_secondsPerReading{0};
std::atomic<int> g_steeredSeconds{0};

std::chrono::steady_clock::time_point SteeredClock()
{
    static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    return start + std::chrono::seconds(g_steeredSeconds += g_secondsPerReading);
}

// A Notify call as the server took it.
struct Notice {
    QString app;
    uint replaces = 0;
    QString icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int timeout = 0;
};

class DesktopNoticeTest : public CommandFixture {
protected:
    void SetUp() override
    {
        CommandFixture::SetUp();
        SteerJobClock(SteeredClock);
        g_secondsPerReading = 0;
    }
    void TearDown() override
    {
        SteerJobClock(nullptr);
        dlg.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("notices"));
        QDBusConnection::disconnectFromBus(QStringLiteral("notices-asked"));
    }

    // The window's transfers notified over `bus`.
    void NotifyOn(const QString& address)
    {
        new JobNotifier(dlg.get(), QDBusConnection::connectToBus(address, QStringLiteral("notices")));
    }

    // A program update of `blocks` 64-byte blocks, each reading of the job's clock `seconds`
    // after the one before.
    void Update(int blocks, int seconds)
    {
        g_secondsPerReading = seconds;
        Run(1006, {WriteFile(QStringLiteral("u.bin"), std::string(size_t(64 * blocks), 'u'))});
    }

    static std::vector<Notice> Notices(const MockBus& server)
    {
        QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.DBus.Mock"),
            QStringLiteral("GetMethodCalls"));
        ask << QStringLiteral("Notify");
        const QDBusMessage answer
            = QDBusConnection::connectToBus(QString::fromStdString(server.Address()), QStringLiteral("notices-asked"))
                  .call(ask);
        std::vector<Notice> notices;
        if (answer.type() != QDBusMessage::ReplyMessage) {
            ADD_FAILURE() << answer.errorMessage().toStdString();
            return notices;
        }
        const QDBusArgument calls = answer.arguments().at(0).value<QDBusArgument>();
        calls.beginArray();
        while (!calls.atEnd()) {
            qulonglong time = 0;
            QVariantList arguments;
            calls.beginStructure();
            calls >> time >> arguments;
            calls.endStructure();
            if (arguments.size() != 8) {
                ADD_FAILURE() << "Notify takes 8 arguments, not " << arguments.size();
                continue;
            }
            notices.push_back({arguments[0].toString(), arguments[1].toUInt(), arguments[2].toString(),
                arguments[3].toString(), arguments[4].toString(), arguments[5].toStringList(),
                qdbus_cast<QVariantMap>(arguments[6].value<QDBusArgument>()), arguments[7].toInt()});
        }
        calls.endArray();
        return notices;
    }

    // Waits until the server has taken `count` notices, and returns them.
    static std::vector<Notice> NoticesWhen(const MockBus& server, size_t count)
    {
        std::vector<Notice> notices;
        EXPECT_TRUE(QTest::qWaitFor([&] { return (notices = Notices(server)).size() >= count; }, 30000));
        EXPECT_EQ(notices.size(), count);
        return notices;
    }
};

TEST_F(DesktopNoticeTest, ALongTransferEndsWithANoticeThatReplacesTheOneBeforeAndAShortOneWithNone)
{
    const MockBus server("notification_daemon", "org.freedesktop.Notifications", false);
    if (!server.Unavailable().empty())
        SKIP_TIER(server.Unavailable());
    NotifyOn(QString::fromStdString(server.Address()));

    Update(4, 11);
    std::vector<Notice> notices = NoticesWhen(server, 1);
    const Notice& done = notices[0];
    EXPECT_EQ(done.app, QStringLiteral("Tarvel"));
    EXPECT_EQ(done.replaces, 0u);
    EXPECT_EQ(done.icon, QStringLiteral("org.tarvel.Tarvel"));
    EXPECT_EQ(done.summary, QStringLiteral("program update, done"));
    EXPECT_EQ(done.body, dlg->SplicerLineText());
    EXPECT_TRUE(done.body.startsWith(QStringLiteral("Done: program update, 256 bytes (4 blocks, sha256 ")))
        << done.body.toStdString();
    EXPECT_TRUE(done.actions.isEmpty());
    EXPECT_EQ(done.hints.value(QStringLiteral("urgency")).toInt(), 1);
    EXPECT_EQ(done.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("org.tarvel.Tarvel"));
    EXPECT_EQ(done.timeout, -1);

    // Under ten seconds: no word. The next long one, a failure, is then the second notice.
    Update(4, 0);
    EXPECT_TRUE(dlg->SplicerLineText().startsWith(QStringLiteral("Done: "))) << dlg->SplicerLineText().toStdString();
    sim::Splicer().writeFailures.push_back({.afterSuccesses = 2, .attempts = kTransferAttempts});
    Update(4, 11);
    notices = NoticesWhen(server, 2);
    const Notice& failed = notices[1];
    EXPECT_EQ(failed.replaces, 1u) << "the server's id for the first notice";
    EXPECT_EQ(failed.summary, QStringLiteral("program update, failed"));
    EXPECT_EQ(failed.body, dlg->SplicerLineText());
    EXPECT_TRUE(failed.body.startsWith(QStringLiteral("Failed at block 2 of 4"))) << failed.body.toStdString();
    EXPECT_EQ(failed.hints.value(QStringLiteral("urgency")).toInt(), 2);

    // A read-back stopped on the bus while the splicer hangs: critical too.
    sim::Reset();
    sim::Splicer().readFailures.push_back({.afterSuccesses = 3,
        .attempts = 1,
        .neverCompletes = true,
        .hangFor = std::chrono::milliseconds(kTransferAttempts * 600000)});
    auto* watch = new QTimer(dlg.get());
    QObject::connect(watch, &QTimer::timeout, watch, [this, watch] {
        if (!dlg->SplicerLineText().contains(QStringLiteral("waiting for the splicer")))
            return;
        watch->stop();
        EXPECT_TRUE(dlg->StopTransfer());
        sim::EndHangs();
    });
    watch->start(20);
    g_secondsPerReading = 11;
    Run(1012, {});
    notices = NoticesWhen(server, 3);
    const Notice& stopped = notices[2];
    EXPECT_EQ(stopped.replaces, 1u);
    EXPECT_EQ(stopped.summary, QStringLiteral("frame read-back, stopped"));
    EXPECT_EQ(stopped.body, dlg->SplicerLineText());
    EXPECT_TRUE(stopped.body.startsWith(QStringLiteral("Stopped at block "))) << stopped.body.toStdString();
    EXPECT_EQ(stopped.hints.value(QStringLiteral("urgency")).toInt(), 2);
}

TEST_F(DesktopNoticeTest, WithoutANotificationServerALongTransferEndsAsEver)
{
    // A bus with no notification server on it, and no bus at all.
    const MockBus bare("logind", "org.freedesktop.login1", false);
    if (!bare.Unavailable().empty())
        SKIP_TIER(bare.Unavailable());
    for (const QString& address : {QString::fromStdString(bare.Address()), QStringLiteral("unix:path=/nonexistent")}) {
        SCOPED_TRACE(address.toStdString());
        prompts->boxes.clear();
        NotifyOn(address);
        Update(4, 11);
        EXPECT_TRUE(dlg->SplicerLineText().startsWith(QStringLiteral("Done: ")))
            << dlg->SplicerLineText().toStdString();
        EXPECT_TRUE(prompts->boxes.empty());
        EXPECT_FALSE(dlg->IsRunningCommand());
        QDBusConnection::disconnectFromBus(QStringLiteral("notices"));
    }
}

}  // namespace
