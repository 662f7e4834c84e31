// SPDX-License-Identifier: Apache-2.0
#pragma once
// One job with the splicer, an update or a frame read-back, as every front end runs it: the job
// holds the splicer's session, runs the transfers, decides how it ended and keeps its record (the
// splicer, what was carried, how far it came, the retries, the result and its cause) in the
// history. A front end chooses when each step runs, and on which thread, and shows the ending
// that the job returns.

#include "files/History.h"
#include "formats/FrameFormat.h"
#include "usb/LiveTransfer.h"
#include "usb/SplicerIdentity.h"
#include "usb/UsbLink.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// How a job ended, decided once for every front end.
struct JobEnding {
    JobResult result = JobResult::Done;
    // What the record keeps, in the C locale's words: a failure's message and why ("error
    // writing: the splicer is gone: ..."), not where, which the record's blocks say; empty when
    // there is nothing to say.
    std::string cause;
    // The outcome line in the reader's language: the window's splicer line, tarvel-cli's last line.
    // Empty when the job never reached a splicer.
    std::string line;
    // A failure's message (marked with N_), and why in the reader's language where the user can act
    // on it or the splicer moved too few bytes; null and empty when it did not fail.
    const char* message = nullptr;
    std::string why;
    // The stop signal that ended it, 0 for none, and what the splicer holds after it.
    int signal = 0;
    std::string stopText;
};

class SplicerJob {
public:
    // Begins now: a job of `program` at `version`, kUpdateJob in `mode` or kReadFrameJob, naming
    // `file` (the file to send, or where the frame is to go) until Carry or Saved says otherwise.
    SplicerJob(std::string program, std::string version, const char* name, std::optional<uint8_t> mode = {},
        std::filesystem::path file = {});

    SplicerJob(SplicerJob&& other) noexcept;
    SplicerJob& operator=(SplicerJob&&) = delete;

    const HistoryRecord& Record() const { return m_recorder.record; }
    bool IsUpdate() const;
    // The file the job names from now on.
    void NameFile(std::filesystem::path file) { m_recorder.record.file = std::move(file); }

    // The splicer the job uses from now on; g_pUsbDev points at it until Close.
    void Hold(DeviceSession session);
    bool Holds() const { return m_session.has_value(); }
    // Who the splicer held is, as sysfs told it when the job took it.
    const std::optional<SplicerIdentity>& Splicer() const;
    int Configure();
    // From here on Close releases the interface, also after a refused claim.
    int Claim();
    // Releases what was claimed and closes; the result of usb_close, which a done job's record
    // keeps as its cause when the close failed.
    int Close();

    // The job's time starts again here: what came before (a chooser) was the user's.
    void RestartClock();
    // The job's time so far; a read-back's stops with its transfer.
    double Seconds() const { return m_recorder.Seconds(); }

    // The update's bytes, with the SHA-256 of exactly these bytes.
    void Carry(std::span<const uint8_t> data, std::string sha256);
    // The data blocks of the update carried, or of a frame.
    uint32_t Blocks() const { return static_cast<uint32_t>(m_recorder.record.of); }
    // What a display of the transfer names: the splicer held, the job, its blocks.
    TransferSubject Subject() const;

    // Keeps the job's begun line in the history, before anything is sent; Send and ReadBack do so
    // themselves if it was not done. Returns the line, empty when the history could not take it.
    std::string Begin();

    // Sends the carried bytes as the update stream, the job's begun line kept first; the record
    // takes the blocks the splicer acknowledged and the retries.
    TransferOutcome Send(std::span<const uint8_t> data, const TransferWatch& watch);
    // Reads the frame, the job's begun line kept first; the record takes the blocks that came and
    // the retries, and the job's time stops: the save that follows is the user's.
    TransferOutcome ReadBack(std::span<uint8_t, kFrameBytes> frame, const TransferWatch& watch);

    // The endings, each decided here once. No splicer could be opened:
    static JobEnding OpeningFailed();
    // The job's input cannot be sent: `cause` says why (an empty file, a read error).
    static JobEnding InputRefused(std::string cause);
    // Stopped before a transfer: by the stop signal if one came, else by what `stoppedHere` says.
    static JobEnding StoppedBeforeTransfer(std::string_view stoppedHere);
    // A stop signal ended the wait for a splicer to appear.
    static JobEnding StoppedWaiting(int signal);
    // The splicer refused its configuration (`libusbResult` < 0), or its claim (ClaimRefused).
    JobEnding ConfigurationRefused(int libusbResult) const;
    JobEnding ClaimWasRefused(int libusbResult) const;
    // How the transfer ended: done, failed, stopped by a signal, or stopped by the front end itself
    // (`stoppedHere` says by what, in the C locale's words).
    JobEnding TransferEnded(const TransferOutcome& outcome, std::string_view stoppedHere = {}) const;
    // The read-back's frame, saved to `file`: the ending of a frame read whole names it.
    void Saved(std::filesystem::path file, std::span<const uint8_t> frame, JobEnding& ending);
    // The read-back's frame was not saved, for `cause`: a read that failed keeps its own cause.
    static void NotSaved(JobEnding& ending, JobResult result, std::string cause);

    // Keeps the record in the history with the ending's result and cause; the warning to show
    // when it could not be written, else empty.
    std::string Keep(const JobEnding& ending);

private:
    JobRecorder m_recorder;
    std::optional<DeviceSession> m_session;
    std::optional<SplicerIdentity> m_splicer;  // the splicer held, also after Close
    bool m_closeFailed = false;
};
