// SPDX-License-Identifier: Apache-2.0
// tarvel-cli's jobs and the sleep lock: each update, each child of update --all among them, holds
// a lock of its own at a logind of the test's own; without a logind the job goes on as ever, and
// -v says so once.

#include "support/CliRunner.h"
#include "support/MockLogind.h"
#include "support/QtFolder.h"

#include <QRegularExpression>

namespace {

using namespace Qt::Literals::StringLiterals;

class CliSleepLockTest : public testing::Test {
protected:
    CliResult Cli(const QStringList& arguments, const QStringList& environment = {}) const
    {
        return RunCli(FolderPath(m_dir), FolderPath(m_dir, u"transcript.txt"_s), arguments, environment);
    }
    QString WriteUpdate() const
    {
        QFile file(FolderPath(m_dir, u"u.bin"_s));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(64 * 4, 'u'));
        return file.fileName();
    }

    TempFolder m_dir;
};

TEST_F(CliSleepLockTest, WithoutALogindTheJobGoesOnAndTheTraceSaysSoOnceForEachSplicer)
{
    const QString update = WriteUpdate();
    // The tests' home gives no system bus.
    const QString said = u"  sleep is not held off during this job: no system bus: No such file or directory"_s;
    const QStringList twoSplicers = {u"TARVEL_SIM_DEVICES=4711:2221,4711:2221"_s};
    struct Case {
        const char* name;
        QStringList arguments;
        QStringList environment;
        QStringList lines;
    };
    const Case cases[] = {
        {"an update", {u"update"_s, u"-v"_s, update}, {}, {u"001:002"_s + said}},
        {"a read-back", {u"read-frame"_s, u"-v"_s, u"f.bin"_s}, {}, {u"001:002"_s + said}},
        {"update --all", {u"update"_s, u"--all"_s, u"-v"_s, update}, twoSplicers,
            {u"001:002"_s + said, u"001:003"_s + said}},
        {"an update without -v", {u"update"_s, update}, {}, {}},
        {"update --all without -v", {u"update"_s, u"--all"_s, update}, twoSplicers, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliResult result = Cli(c.arguments, c.environment);
        EXPECT_EQ(result.status, 0) << result.err.toStdString();
        QStringList lines = result.err.split(u'\n').filter(u"sleep"_s);
        lines.sort();
        EXPECT_EQ(lines, c.lines) << result.err.toStdString();
    }
}

TEST_F(CliSleepLockTest, EachChildOfUpdateAllHoldsALockForItsSplicer)
{
    const MockLogind logind;
    if (!logind.Unavailable().empty())
        SKIP_TIER(logind.Unavailable());
    const CliResult result = Cli({u"update"_s, u"--all"_s, u"-v"_s, u"--mode"_s, u"firmware"_s, WriteUpdate()},
        {u"TARVEL_SIM_DEVICES=4711:2221,4711:2221@serial=SN-B7"_s});
    EXPECT_EQ(result.status, 0) << result.err.toStdString();
    EXPECT_FALSE(result.err.contains(u"sleep"_s)) << result.err.toStdString();
    // As the mock logs a call: "1797598167.254 Inhibit "sleep:idle:handle-lid-switch" "Tarvel" "why" "block"".
    QStringList asked;
    for (const std::string& line : logind.Bus().Log())
        if (const QString call = QString::fromStdString(line); call.contains(u" Inhibit "_s))
            asked << call.section(u' ', 2);
    asked.sort();
    EXPECT_EQ(asked,
        (QStringList{u"\"sleep:idle:handle-lid-switch\" \"Tarvel\" \"firmware update of splicer 001:002\" \"block\""_s,
            u"\"sleep:idle:handle-lid-switch\" \"Tarvel\" \"firmware update of splicer SN-B7 (001:003)\" \"block\""_s}));
    EXPECT_TRUE(logind.NoLockLeft());
}

}  // namespace
