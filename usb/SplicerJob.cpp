// SPDX-License-Identifier: Apache-2.0
#include "usb/SplicerJob.h"

#include "files/FileName.h"
#include "files/Sha256.h"
#include "usb/FrameReadBack.h"
#include "usb/JobCause.h"
#include "usb/SleepInhibitor.h"
#include "usb/SplicerLine.h"
#include "usb/StopSignals.h"
#include "usb/UpdateStream.h"
#include "usb/UpdateTexts.h"
#include "usb/UsbFailure.h"

#include <atomic>
#include <utility>

// The recorder is built first because IsUpdate reads the job's name from its record. A frame's
// block count is fixed and set here; an update's is known once Carry has the bytes.
SplicerJob::SplicerJob(
    std::string program, std::string version, const char* name, std::optional<uint8_t> mode, std::filesystem::path file)
    : m_recorder(std::move(program), std::move(version), name, std::move(file))
{
    if (mode)
        m_recorder.record.mode = *mode;
    if (!IsUpdate())
        m_recorder.record.of = kFrameBlocks;
}

// Moving from an optional leaves the source engaged, with a moved-from session inside. The
// exchange empties it, so that Holds() is false on the old job and the new one alone has the
// session.
SplicerJob::SplicerJob(SplicerJob&& other) noexcept
    : m_recorder(std::move(other.m_recorder))
    , m_session(std::exchange(other.m_session, std::nullopt))
    , m_splicer(other.m_splicer)
    , m_closeFailed(other.m_closeFailed)
{
}

bool SplicerJob::IsUpdate() const { return m_recorder.record.job == kUpdateJob; }

// The address is read before the session is moved into the job. The identity is copied into the
// record now, and a port that sysfs did not tell stays unset there instead of being kept as an
// empty text.
void SplicerJob::Hold(DeviceSession session)
{
    m_splicer = IdentityOf(session.Address());
    HistoryRecord& record = m_recorder.record;
    record.splicer = AddressText(m_splicer->address);
    record.serial = m_splicer->serial;
    if (!m_splicer->port.empty())
        record.port = m_splicer->port;
    m_session.emplace(std::move(session));
}

const std::optional<SplicerIdentity>& SplicerJob::Splicer() const { return m_splicer; }

// Configure, Claim and Close use the session unchecked, so Hold must have come first and Close
// must not have run yet.
int SplicerJob::Configure() { return m_session->Configure(); }

int SplicerJob::Claim() { return m_session->Claim(); }

// The session is gone after this, whatever the result, but m_splicer stays, so the endings can
// still name the splicer. The failure is remembered for Keep, which therefore has to run after
// Close.
int SplicerJob::Close()
{
    const int closed = m_session->Close();
    m_session.reset();
    m_closeFailed = closed != 0;
    return closed;
}

void SplicerJob::RestartClock() { m_recorder.RestartClock(); }

// The bytes themselves are not kept: Send must be given the same ones. This comes before Send,
// since the block count set here is what Blocks and Subject report and what the outcome is
// measured against.
void SplicerJob::Carry(std::span<const uint8_t> data, std::string sha256)
{
    m_recorder.record.bytes = data.size();
    m_recorder.record.sha256 = std::move(sha256);
    m_recorder.record.of = UpdateBlockCount(static_cast<uint32_t>(data.size()));
}

std::string SplicerJob::Begin()
{
    // A history that cannot take this line cannot take the last one either: Keep says so.
    m_recorder.Begin();
    return m_recorder.BegunLine();
}

// Without a splicer held, the subject carries a default identity instead of failing.
TransferSubject SplicerJob::Subject() const
{
    const HistoryRecord& record = m_recorder.record;
    const bool update = IsUpdate();
    return {m_splicer.value_or(SplicerIdentity{}), JobTitle(record.job, record.mode), Blocks(),
        update ? kBlockSize : kFrameBlockBytes, update};
}

namespace {

// Sleep held off while the transfer runs, the lock naming the job and its splicer; where logind
// cannot hold it the job goes on, and the trace says so once a program.
SleepInhibitor SleepHeldOff(const TransferSubject& transfer)
{
    // TRANSLATORS: Why sleep is held off, as the desktop lists it: "firmware update of splicer SN-B7 (001:002)".
    SleepInhibitor awake(Format(Tr("%s of splicer %s"), transfer.job.c_str(), SplicerName(transfer.splicer).c_str()));
    // One flag for the whole program, atomic because front ends may run jobs on different threads.
    // Held() is tested first, so a job that gets its lock does not use up the one notice.
    static std::atomic_flag said;
    if (!awake.Held() && !said.test_and_set())
        TraceLine(AddressText(transfer.splicer.address) + "  "
            + Format(Tr("sleep is not held off during this job: %s"), awake.Refusal().c_str()));
    return awake;
}

}  // namespace

TransferOutcome SplicerJob::Send(std::span<const uint8_t> data, const TransferWatch& watch)
{
    Begin();
    // The lock lasts as long as this object, so it needs a name: an unnamed temporary would let go
    // of it before the first transfer.
    const SleepInhibitor awake = SleepHeldOff(Subject());
    // The note covers the stream alone: it is set just before the first transfer and cleared as
    // soon as SendUpdateStream returns, whatever the outcome.
    NoteUpdateUnderWay(m_splicer ? std::optional(SplicerName(*m_splicer)) : std::nullopt);
    const TransferOutcome outcome
        = SendUpdateStream(m_session->Handle(), static_cast<uint8_t>(m_recorder.record.mode.value_or(1)), data, watch);
    NoteUpdateUnderWay(std::nullopt);
    // An update's `completed` counts the header as well, so it is not the number of data blocks
    // and has to be converted; ReadBack can store its count as it is.
    m_recorder.record.blocks = AcknowledgedBlocks(outcome.completed, Blocks());
    m_recorder.record.retries = outcome.retries;
    return outcome;
}

TransferOutcome SplicerJob::ReadBack(std::span<uint8_t, kFrameBytes> frame, const TransferWatch& watch)
{
    Begin();
    const SleepInhibitor awake = SleepHeldOff(Subject());
    const TransferOutcome outcome = ReadFrame(m_session->Handle(), frame, watch);
    // Stopped before anything else, so that TransferEnded and Saved both report the transfer's
    // time, however long the user takes to choose a file.
    m_recorder.StopClock();
    m_recorder.record.blocks = outcome.completed;
    m_recorder.record.retries = outcome.retries;
    return outcome;
}

namespace {

JobEnding Ending(JobResult result, std::string cause, std::string line = {})
{
    JobEnding ending;
    ending.result = result;
    ending.cause = std::move(cause);
    ending.line = std::move(line);
    return ending;
}

// A failure: the record keeps its message and the reason, in the C locale's words; the outcome
// line says where it happened as well. `why` is what a front end shows under the message.
JobEnding Failure(const char* message, std::string why, const std::function<std::string()>& reason,
    const std::function<std::string()>& line)
{
    // `reason` is a function and not a text because it has to run inside Untranslated, where its
    // words are looked up; a finished string would already be in the reader's language. `line`
    // runs outside it for the opposite reason.
    JobEnding ending = Ending(JobResult::Failed, Untranslated([&] { return FailureCause(message, reason()); }), line());
    ending.message = message;
    ending.why = std::move(why);
    return ending;
}

// Stopped by a stop signal; `stopText` says what the splicer holds after it.
JobEnding StoppedBySignal(int signal, std::string line = {}, std::string stopText = {})
{
    JobEnding ending = Ending(JobResult::Stopped, StoppedBy(signal), std::move(line));
    ending.signal = signal;
    ending.stopText = std::move(stopText);
    return ending;
}

}  // namespace

JobEnding SplicerJob::OpeningFailed()
{
    JobEnding ending = Ending(JobResult::Failed, kErrorOpeningDevice);
    ending.message = kErrorOpeningDevice;
    return ending;
}

JobEnding SplicerJob::InputRefused(std::string cause) { return Ending(JobResult::Failed, std::move(cause)); }

JobEnding SplicerJob::StoppedBeforeTransfer(std::string_view stoppedHere)
{
    // A signal takes precedence over the front end's own words, and it is read once so that the
    // test and the ending use the same number.
    if (const int signal = StopSignal(); signal != 0)
        return StoppedBySignal(signal);
    return Ending(JobResult::Stopped, std::string(stoppedHere));
}

JobEnding SplicerJob::StoppedWaiting(int signal)
{
    JobEnding ending = StoppedBySignal(signal);
    // The plain cause set by StoppedBySignal is read inside the call and then replaced by the
    // sentence built around it.
    ending.cause = Untranslated([&] { return Format(Tr(kStoppedWaiting), ending.cause.c_str()); });
    return ending;
}

// This ending, ClaimWasRefused and TransferEnded dereference m_splicer, so they need a job that
// has held a splicer; they still work after Close.
JobEnding SplicerJob::ConfigurationRefused(int libusbResult) const
{
    return Failure(
        kErrorSetConfiguration, FailureCauseLine(libusbResult), [&] { return FailureReason(libusbResult); },
        [&] { return ConfigurationFailedLine(*m_splicer, libusbResult); });
}

JobEnding SplicerJob::ClaimWasRefused(int libusbResult) const
{
    return Failure(
        kErrorOpeningDevice, FailureCauseLine(libusbResult), [&] { return FailureReason(libusbResult); },
        [&] { return ClaimRefusedLine(*m_splicer, libusbResult); });
}

JobEnding SplicerJob::TransferEnded(const TransferOutcome& outcome, std::string_view stoppedHere) const
{
    const bool update = IsUpdate();
    const uint32_t blocks = Blocks();
    // A cancelled transfer with no stop signal was stopped by the front end. Cancellation is
    // handled before done() is asked, so a stop is not reported as a failure.
    if (outcome.cancelled() && StopSignal() == 0)
        return Ending(JobResult::Stopped, std::string(stoppedHere),
            StoppedHereLine(*m_splicer, outcome.completed, blocks, update));
    if (outcome.cancelled()) {
        const int signal = StopSignal();
        return StoppedBySignal(signal, StoppedLine(SignalName(signal), outcome.completed, blocks, update),
            update ? StoppedUpdateText(signal, outcome.completed, blocks) : StoppedReadText(signal));
    }
    if (!outcome.done())
        return Failure(
            update ? kErrorWriting : kErrorReading, TransferFailureCause(outcome, blocks, update),
            [&] { return TransferFailureReason(outcome, blocks, update); },
            [&] { return TransferFailedLine(*m_splicer, outcome, blocks, update); });
    const HistoryRecord& record = m_recorder.record;
    const double seconds = m_recorder.Seconds();
    // A frame read whole is described as not saved at first, through the empty file name; Saved
    // rewrites the line once the file exists.
    return Ending(JobResult::Done, {},
        update ? UpdateDoneLine(*m_splicer, static_cast<uint8_t>(record.mode.value_or(1)), record.bytes.value_or(0),
            blocks, seconds, record.sha256.value_or(""), outcome.retries)
               : FrameReadLine(*m_splicer, kFrameBytes, seconds, {}, outcome.retries));
}

void SplicerJob::Saved(std::filesystem::path file, std::span<const uint8_t> frame, JobEnding& ending)
{
    // The line is rewritten for a done read alone, so a failed or stopped one keeps its own, while
    // the record takes the file, size and digest in each case. ShownName has to see `file` before
    // it is moved into the record.
    if (ending.result == JobResult::Done)
        ending.line
            = FrameReadLine(*m_splicer, frame.size(), m_recorder.Seconds(), ShownName(file), m_recorder.record.retries);
    m_recorder.record.file = std::move(file);
    m_recorder.record.bytes = frame.size();
    m_recorder.record.sha256 = Sha256Hex(frame);
}

void SplicerJob::NotSaved(JobEnding& ending, JobResult result, std::string cause)
{
    // The read's failure is the more useful cause and must not be overwritten by the save that
    // could not follow it. A done ending takes the new result and cause but keeps its line, which
    // already says "not saved".
    if (ending.result == JobResult::Failed)
        return;
    ending.result = result;
    ending.cause = std::move(cause);
}

std::string SplicerJob::Keep(const JobEnding& ending)
{
    // A done job whose close failed is still done: the splicer took or gave everything.
    const bool closeFailed = ending.result == JobResult::Done && m_closeFailed;
    // The close failure fills the cause of a done job, and the result stays Done. A failed or
    // stopped job keeps its own cause even if its close failed too.
    return m_recorder.Keep(
        ending.result, closeFailed ? (IsUpdate() ? kCloseDeviceFailed : kFrameCloseFailed) : ending.cause);
}
