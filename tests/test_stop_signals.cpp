// SPDX-License-Identifier: Apache-2.0
// The window under SIGINT, SIGTERM and SIGHUP: a transfer stops before its next attempt, the
// splicer is released and closed, the status and stderr say what it got, and the window closes
// without a modal box. A stop is for good, so each test runs in a process of its own (CTest runs
// every test case alone).

#include "support/CommandFixture.h"
#include "support/SimTranscript.h"
#include "usb/FrameReadBack.h"
#include "usb/StopSignals.h"

#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// What the process writes to stderr while it lives.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        std::FILE* file = std::tmpfile();
        m_file = ::dup(::fileno(file));
        std::fclose(file);
        ::dup2(m_file, STDERR_FILENO);
    }
    ~StderrCapture()
    {
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        ::close(m_file);
    }
    std::string Text() const
    {
        std::fflush(stderr);
        std::string text(size_t(::lseek(m_file, 0, SEEK_END)), '\0');
        text.resize(size_t(std::max<ssize_t>(0, ::pread(m_file, text.data(), text.size(), 0))));
        return text;
    }

private:
    int m_saved = -1;
    int m_file = -1;
};

class StopSignalTest : public CommandFixture {
protected:
    void SetUp() override
    {
        CommandFixture::SetUp();
        dlg->ListenForStopSignals();
        dlg->show();
        // Each transfer takes a second, so the signal comes while an attempt is under way.
        sim::Splicer().latency = std::chrono::milliseconds(1000);
    }

    // Sends `signal` half-way through the second transfer (the first data block or read).
    void SignalDuringTransfer(int signal)
    {
        m_sender = std::thread([signal] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ::kill(::getpid(), signal);
        });
    }
    void TearDown() override
    {
        if (m_sender.joinable())
            m_sender.join();
        CommandFixture::TearDown();
    }

    // Each job's end as the bus hears it: "JOB RESULT CAUSE".
    const QStringList& FinishedJobs()
    {
        QObject::connect(dlg.get(), &CTarvelDlg::JobFinished, dlg.get(),
            [this](const QString& job, const QString& result, const QString& cause) {
                m_finished << job + QLatin1Char(' ') + result + QLatin1Char(' ') + cause;
            });
        return m_finished;
    }

    // After a stop signal the window shows its stop line a moment, then goes.
    void ExpectTheWindowGoesAfterAMoment()
    {
        EXPECT_TRUE(dlg->isVisible()) << "the stop line is in sight before the window goes";
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->isVisible(); }, 30000));
        EXPECT_EQ(dlg->result(), QDialog::Rejected);
    }

    std::thread m_sender;
    QStringList m_finished;
};

TEST_F(StopSignalTest, AnUpdateStopsSaysWhatWasSentAndTheWindowCloses)
{
    const QString path = WriteFile(QStringLiteral("u.bin"), std::string(640, 'u'));  // 10 blocks
    const StderrCapture err;
    SignalDuringTransfer(SIGTERM);
    Run(1006, {path});
    // The signal comes during the first data block, or on a slow machine still during the header,
    // whose time-out is longer; either way no further transfer follows.
    const size_t writes = BulkWrites().size();
    ASSERT_TRUE(writes == 1 || writes == 2) << writes;
    const std::string said = "stopped by SIGTERM: " + std::to_string(writes - 1)
        + " of 10 blocks were sent, so the splicer holds an incomplete update";
    EXPECT_TRUE(dlg->GetDlgItemText(1003).contains(QString::fromStdString(said)))
        << dlg->GetDlgItemText(1003).toStdString();
    EXPECT_NE(err.Text().find("Tarvel: stopping when the current transfer attempt ends, which can take up to "
                  + std::string(writes == 2 ? "50 s" : "500 s")),
        std::string::npos)
        << err.Text();
    EXPECT_NE(err.Text().find("Tarvel: " + said), std::string::npos) << err.Text();
    // The block whose transfer did not follow: the header counts as the first transfer.
    EXPECT_EQ(dlg->SplicerLineText(),
        QStringLiteral("Stopped at block %1 of 10 (%2 %) by SIGTERM: the splicer holds an incomplete update")
            .arg(writes)
            .arg((writes - 1) * 10));
    EXPECT_TRUE(prompts->boxes.empty());
    ExpectTheWindowGoesAfterAMoment();
    const std::vector<std::string>& calls = sim::Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "usb_release_interface 0 -> 0");
    EXPECT_EQ(calls.back(), "usb_close -> 0");
}

TEST_F(StopSignalTest, AReadBackStopsSavesNothingAndAsksNothing)
{
    const StderrCapture err;
    SignalDuringTransfer(SIGHUP);
    dlg->OnCommand(1012);  // no chooser answer: none may appear
    EXPECT_TRUE(dlg->GetDlgItemText(1003).contains(QStringLiteral("stopped by SIGHUP: nothing was saved")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Stopped at block \\d of 4800 \\(0 %\\) by SIGHUP$"))
                    .match(dlg->SplicerLineText())
                    .hasMatch())
        << dlg->SplicerLineText().toStdString();
    EXPECT_TRUE(prompts->boxes.empty());
    EXPECT_TRUE(prompts->choosers.empty());
    EXPECT_TRUE(Entries().isEmpty());
    ExpectTheWindowGoesAfterAMoment();
    EXPECT_EQ(sim::Calls().back(), "usb_close -> 0");
}

// A signal while the box after the read is open: the frame is lost with the window, and the job
// says so in the signal's name, never as a save the user cancelled.
TEST_F(StopSignalTest, ASignalAfterTheTransfersSpeaksOfNoAttempt)
{
    sim::Splicer().latency = std::chrono::milliseconds(0);
    const StderrCapture err;
    const QStringList& finished = FinishedJobs();
    // Raised on this thread, so the handler has run when the box returns.
    prompts->onMessageBox = [](const QString& text) {
        if (text == QString::fromLatin1(kFrameCloseSuccess))
            ::raise(SIGHUP);
    };
    dlg->OnCommand(1012);
    EXPECT_EQ(StopSignal(), SIGHUP);
    EXPECT_EQ(err.Text().find("transfer attempt"), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find("Tarvel: stopped by SIGHUP: nothing was saved"), std::string::npos) << err.Text();
    EXPECT_EQ(finished.join(QLatin1Char('\n')).toStdString(), "read-frame stopped stopped by SIGHUP");
    EXPECT_TRUE(prompts->choosers.empty());
    ExpectTheWindowGoesAfterAMoment();
    EXPECT_EQ(sim::Calls().back(), "usb_close -> 0");
}

TEST_F(StopSignalTest, ASignalWhileTheUpdatesChooserIsOpenNamesItself)
{
    sim::Splicer().latency = std::chrono::milliseconds(0);
    const StderrCapture err;
    const QStringList& finished = FinishedJobs();
    // The chooser closes at the signal, as a cancelled one does.
    prompts->onChooser = [] { ::raise(SIGTERM); };
    Run(1006, {std::nullopt});
    EXPECT_EQ(finished.join(QLatin1Char('\n')).toStdString(), "update stopped stopped by SIGTERM");
    EXPECT_NE(err.Text().find("Tarvel: stopped by SIGTERM before anything was sent"), std::string::npos) << err.Text();
    EXPECT_TRUE(BulkWrites().empty());
    EXPECT_EQ(sim::Calls().back(), "usb_close -> 0");
}

TEST_F(StopSignalTest, AnIdleWindowClosesAtTheSignal)
{
    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->isVisible(); }, 30000));
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
    EXPECT_TRUE(prompts->boxes.empty());
}

}  // namespace
