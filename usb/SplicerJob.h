// SPDX-License-Identifier: Apache-2.0
#pragma once
// One job with the splicer, an update or a frame read-back, as every front end runs it: the job
// holds the splicer's session, runs the transfers and fills its record (the splicer, what was
// carried, how far it came, the retries) for the history line it keeps at its end. A front end
// chooses when each step runs, and on which thread, and says what happened in its own words.

#include "files/History.h"
#include "formats/FrameFormat.h"
#include "usb/DeviceAddress.h"
#include "usb/UsbLink.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

// How a transfer is followed, from the thread it runs on.
struct TransferWatch {
    // Each event, in order: an update's header, each of its data blocks but the last, its final
    // transfer; each block read back.
    std::function<void()> announce;
    // Before every attempt, with its time-out; true stops the transfer there.
    CancelCheck cancelled;
};

class SplicerJob {
public:
    // Begins now: a job of `program` at `version`, kUpdateJob in `mode` or kReadFrameJob, naming
    // `file` (the file to send, or where the frame is to go) until Carry or Saved says otherwise.
    SplicerJob(std::string program, std::string version, const char* name, std::optional<uint8_t> mode = {},
        std::filesystem::path file = {});

    SplicerJob(SplicerJob&& other) noexcept;
    SplicerJob& operator=(SplicerJob&&) = delete;

    const HistoryRecord& Record() const { return m_job.record; }
    // The file the job names from now on.
    void NameFile(std::filesystem::path file) { m_job.record.file = std::move(file); }

    // The splicer the job uses from now on; g_pUsbDev points at it until Close.
    void Hold(DeviceSession session);
    bool Holds() const { return m_session.has_value(); }
    std::optional<DeviceAddress> Splicer() const;
    int Configure();
    // From here on Close releases the interface, also after a refused claim.
    int Claim();
    // Releases what was claimed and closes; the result of usb_close.
    int Close();

    // The job's time starts again here: what came before (a chooser) was the user's.
    void RestartClock();

    // The update's bytes, with the SHA-256 of exactly these bytes.
    void Carry(std::span<const uint8_t> data, std::string sha256);
    // The data blocks of the update carried, or of a frame.
    uint32_t Blocks() const { return static_cast<uint32_t>(m_job.record.of); }

    // Sends the carried bytes as the update stream; the record takes the blocks the splicer
    // acknowledged and the retries.
    TransferOutcome Send(std::span<const uint8_t> data, const TransferWatch& watch);
    // Reads the frame; the record takes the blocks that came and the retries, and the job's
    // time stops: the save that follows is the user's.
    TransferOutcome ReadBack(std::span<uint8_t, kFrameBytes> frame, const TransferWatch& watch);
    // The read-back's frame, saved to `file`.
    void Saved(std::filesystem::path file, std::span<const uint8_t> frame);

    // Keeps the record in the history, with its result and cause; the warning to show when it
    // could not be written, else empty.
    std::string End(JobResult result, const std::string& cause = {});

private:
    Job m_job;
    std::optional<DeviceSession> m_session;
};
