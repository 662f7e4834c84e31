// SPDX-License-Identifier: Apache-2.0
#include "usb/SplicerJob.h"

#include "files/Sha256.h"
#include "usb/FrameReadBack.h"
#include "usb/UpdateStream.h"

#include <utility>

SplicerJob::SplicerJob(
    std::string program, std::string version, const char* name, std::optional<uint8_t> mode, std::filesystem::path file)
    : m_job(std::move(program), std::move(version), name, std::move(file))
{
    if (mode)
        m_job.record.mode = *mode;
    if (std::string_view(name) == kReadFrameJob)
        m_job.record.of = kFrameBlocks;
}

SplicerJob::SplicerJob(SplicerJob&& other) noexcept
    : m_job(std::move(other.m_job))
    , m_session(std::exchange(other.m_session, std::nullopt))
{
}

void SplicerJob::Hold(DeviceSession session)
{
    m_job.record.splicer = AddressText(session.Address());
    m_session.emplace(std::move(session));
}

std::optional<DeviceAddress> SplicerJob::Splicer() const
{
    return m_session ? std::optional(m_session->Address()) : std::nullopt;
}

int SplicerJob::Configure() { return m_session->Configure(); }

int SplicerJob::Claim() { return m_session->Claim(); }

int SplicerJob::Close()
{
    const int closed = m_session->Close();
    m_session.reset();
    return closed;
}

void SplicerJob::RestartClock() { m_job.RestartClock(); }

void SplicerJob::Carry(std::span<const uint8_t> data, std::string sha256)
{
    m_job.record.bytes = data.size();
    m_job.record.sha256 = std::move(sha256);
    m_job.record.of = UpdateBlockCount(static_cast<uint32_t>(data.size()));
}

TransferOutcome SplicerJob::Send(std::span<const uint8_t> data, const TransferWatch& watch)
{
    UpdateNotifications notifications;
    // Every event is one announce: the per-block loop calls the watcher's own function, nothing
    // wrapped around it.
    notifications.headerSent = watch.announce;
    notifications.blockSent = watch.announce;
    notifications.finalSent = watch.announce;
    const TransferOutcome outcome = SendUpdateStream(
        m_session->Handle(), static_cast<uint8_t>(m_job.record.mode.value_or(1)), data, notifications, watch.cancelled);
    m_job.record.blocks = AcknowledgedBlocks(outcome.completed, Blocks());
    m_job.record.retries = outcome.retries;
    return outcome;
}

TransferOutcome SplicerJob::ReadBack(std::span<uint8_t, kFrameBytes> frame, const TransferWatch& watch)
{
    const TransferOutcome outcome = ReadFrame(m_session->Handle(), frame, watch.announce, watch.cancelled);
    m_job.StopClock();
    m_job.record.blocks = outcome.completed;
    m_job.record.retries = outcome.retries;
    return outcome;
}

void SplicerJob::Saved(std::filesystem::path file, std::span<const uint8_t> frame)
{
    m_job.record.file = std::move(file);
    m_job.record.bytes = frame.size();
    m_job.record.sha256 = Sha256Hex(frame);
}

std::string SplicerJob::End(JobResult result, const std::string& cause) { return m_job.Keep(result, cause); }
