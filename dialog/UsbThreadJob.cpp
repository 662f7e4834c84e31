// SPDX-License-Identifier: Apache-2.0
#include "dialog/UsbThreadJob.h"

#include <utility>

// Hands a job's steps to the USB thread, each call returning once its step has run there.
UsbThreadJob::UsbThreadJob(UsbThread& usb, SplicerJob job)
    : m_usb(&usb)
    , m_job(std::move(job))
    , m_splicer(m_job.Splicer())
{
}

UsbThreadJob::~UsbThreadJob()
{
    // Run returns only after Close has, so the captured object outlives the work.
    if (m_job.Holds())
        m_usb->Run([this] { m_job.Close(); });
}

int UsbThreadJob::Configure()
{
    return m_usb->Call([this] { return m_job.Configure(); });
}

int UsbThreadJob::Claim()
{
    return m_usb->Call([this] { return m_job.Claim(); });
}

int UsbThreadJob::Close()
{
    return m_usb->Call([this] { return m_job.Close(); });
}
