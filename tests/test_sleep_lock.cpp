// SPDX-License-Identifier: Apache-2.0
// Sleep held off while a job's transfer runs, against a logind of the test's own: the lock taken
// at the first transfer, named for the job and its splicer, and let go however the transfer ends.

#include "formats/FrameFormat.h"
#include "sim/SimControl.h"
#include "support/MockLogind.h"
#include "usb/SleepInhibitor.h"
#include "usb/SplicerJob.h"
#include "usb/UsbLink.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <span>
#include <vector>

namespace {

using Locks = std::vector<std::vector<std::string>>;

// Each case of the first test resets the simulated splicer, takes a SplicerJob through Hold,
// Configure and Claim, runs one transfer and hands its outcome to TransferEnded. The mock logind
// is asked for its locks before the transfer, inside the transfer's first event, and once the job
// has been told of the end. The second test needs no job: it points DBUS_SYSTEM_BUS_ADDRESS at one
// bus after another and constructs a SleepInhibitor on each, SilentBus being the one that hangs.
// Both tests turn to SKIP_TIER when their mock bus says it is unavailable.
TEST(SleepLockTest, AJobHoldsSleepOffWhileItsTransferRunsAndLetsGoHoweverItEnds)
{
    const MockLogind logind;
    if (!logind.Unavailable().empty())
        SKIP_TIER(logind.Unavailable());
    struct Case {
        const char* name;
        const char* job;
        std::function<void()> splicer;  // the simulated splicer's faults
        bool stop;  // the front end stops the transfer after its first event
        JobResult result;
        const char* why;
    };
    const char* update = "firmware update of splicer 001:002";
    const char* readBack = "frame read-back of splicer 001:002";
    // A fault strikes after a number of successful transfers. In an update the first success is
    // the header, so afterSuccesses = 1 hits the first data block; in a read-back 2 successes put
    // it on the third block. With attempts at kTransferAttempts the retries are used up as well,
    // and the job ends as Failed.
    const Case cases[] = {
        {"an update that is done", kUpdateJob, [] {}, false, JobResult::Done, update},
        {"an update whose first data block fails", kUpdateJob,
            [] { sim::Splicer().writeFailures.push_back({.afterSuccesses = 1, .attempts = kTransferAttempts}); }, false,
            JobResult::Failed, update},
        {"an update stopped after its header", kUpdateJob, [] {}, true, JobResult::Stopped, update},
        {"a read-back that is done", kReadFrameJob, [] {}, false, JobResult::Done, readBack},
        {"a read-back whose third block fails", kReadFrameJob,
            [] { sim::Splicer().readFailures.push_back({.afterSuccesses = 2, .attempts = kTransferAttempts}); }, false,
            JobResult::Failed, readBack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        c.splicer();
        const bool isUpdate = c.job == std::string(kUpdateJob);
        SplicerJob job("test", "0", c.job, isUpdate ? std::optional<uint8_t>(2) : std::nullopt);
        std::optional<DeviceSession> session = OpenSplicer();
        ASSERT_TRUE(session);
        job.Hold(std::move(*session));
        job.Configure();
        job.Claim();
        EXPECT_EQ(logind.Locks(), Locks{}) << "nothing is held before the first transfer";

        // Left empty until an event comes, so that a transfer without events is told apart from
        // one that ran with no lock held.
        std::optional<Locks> during;
        uint64_t events = 0;
        // The locks are read inside the callback because that is the one moment the test gets
        // control while Send or ReadBack is still running. Both callbacks work on the locals above
        // by reference, and the stop answer turns true once one event has been counted.
        const TransferWatch watch{[&] {
                                      if (events++ == 0)
                                          during = logind.Locks();
                                  },
            [&](int) { return c.stop && events > 0; }};
        TransferOutcome outcome;
        if (isUpdate) {
            const std::vector<uint8_t> data(64 * 4, 0x5a);
            job.Carry(data, std::string(64, '0'));
            outcome = job.Send(data, watch);
        } else {
            std::vector<uint8_t> frame(kFrameBytes);
            // A span of fixed extent does not check the size of its vector, so frame must have
            // exactly kFrameBytes elements.
            outcome = job.ReadBack(std::span<uint8_t, kFrameBytes>(frame), watch);
        }
        EXPECT_EQ(job.TransferEnded(outcome, "stopped by the test").result, c.result);
        EXPECT_EQ(during, (Locks{{kSleepLockWhat, kSleepLockWho, c.why, kSleepLockMode}}));
        // Asked before Close, so that closing the job cannot be what released the lock.
        EXPECT_TRUE(logind.NoLockLeft()) << "the transfer is over: the lock goes with it";
        job.Close();
    }
}

// A listening socket that lets a client connect and never says a word: a bus that hangs.
class SilentBus {
public:
    explicit SilentBus(const std::string& path)
        : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Nothing accepts, yet a client's connect succeeds, because the kernel completes it into
        // the backlog; the client then waits for an answer that does not come.
        EXPECT_EQ(::listen(m_fd.get(), 4), 0);
    }

private:
    Descriptor m_fd;
};

TEST(SleepLockTest, WithoutALogindToHoldItNothingIsHeldAndTheRefusalSaysWhy)
{
    const TempFolder folder;
    // A session bus with no logind on it, taken for the system bus.
    const MockBus notices("notification_daemon", "org.freedesktop.Notifications", false);
    if (!notices.Unavailable().empty())
        SKIP_TIER(notices.Unavailable());
    const SilentBus silent((folder.path() / "silent").string());
    struct Case {
        const char* name;
        std::string address;
        const char* refusal;
    };
    // The path "none" is never created, which gives the missing-file error, while "silent" must be
    // the very path SilentBus has bound. Each refusal is looked for as a part of the full text.
    const Case cases[] = {
        {"no system bus", "unix:path=" + (folder.path() / "none").string(), "no system bus: No such file or directory"},
        {"a bus without logind", notices.Address(), "org.freedesktop.login1"},
        {"a bus that never answers", "unix:path=" + (folder.path() / "silent").string(),
            "the call to logind failed: Connection timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the inhibitor, so that the address is set when the constructor looks for
        // the bus.
        const ScopedVariable systemBus("DBUS_SYSTEM_BUS_ADDRESS", c.address);
        const SleepInhibitor awake("a test");
        EXPECT_FALSE(awake.Held());
        EXPECT_NE(awake.Refusal().find(c.refusal), std::string::npos) << awake.Refusal();
    }
}

}  // namespace
