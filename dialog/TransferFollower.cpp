// SPDX-License-Identifier: Apache-2.0
#include "dialog/TransferFollower.h"

#include "dialog/DialogTemplate.h"
#include "dialog/DisplaySync.h"
#include "usb/JobCause.h"
#include "usb/SplicerLine.h"
#include "usb/StopSignals.h"
#include "usb/UpdateStream.h"

#include <QApplication>
#include <QWidget>

#include <chrono>

namespace {

// An attempt unanswered this long is said in words on the splicer line.
constexpr double kWaitSaidAfterSeconds = 2.0;

int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TransferFollower::TransferFollower(
    UsbThread& usb, QWidget& window, std::function<bool(const QString& question)> askToStop)
    : m_usb(usb)
    , m_window(window)
    , m_askToStop(std::move(askToStop))
{
    m_tick.setInterval(kRefreshIntervalMs);
    connect(&m_tick, &QTimer::timeout, this, &TransferFollower::Tick);
}

void TransferFollower::Take(Event event)
{
    const auto stopBy = [this](StopBy who) {
        if (m_stopBy == StopBy::Nobody)
            m_stopBy = who;
        m_stopAsked.store(true, std::memory_order_release);
    };
    switch (event) {
    case Event::Began:
        m_stopBy = StopBy::Nobody;
        m_stopAsked = false;
        m_state = State::Running;
        break;
    case Event::AskedToStop:
        if (m_state == State::Running)
            m_state = State::Asking;
        break;
    case Event::WentOn:
        if (m_state == State::Asking)
            m_state = m_stopBy == StopBy::Nobody ? State::Running : State::Stopping;
        break;
    case Event::StoppedInWindow:
        if (m_state == State::Asking) {
            stopBy(StopBy::Window);
            m_state = State::Stopping;
        }
        break;
    case Event::StoppedOnBus:
        if (m_state != State::Idle)
            stopBy(StopBy::Bus);
        if (m_state == State::Running)
            m_state = State::Stopping;
        break;
    case Event::Finished:
        m_state = State::Idle;
        break;
    }
}

TransferOutcome TransferFollower::Follow(
    const Line& line, const Transfer& transfer, const std::function<void(uint64_t event)>& applyEvent)
{
    m_line = line;
    m_done = 0;
    m_clock.start();
    emit LineChanged(
        QString::fromStdString(TransferProgressLine(line.splicer, 0, line.blocks, std::nullopt)), line.splicer);
    m_events = 0;
    m_attemptSince = 0;
    m_applied = 0;
    m_applyEvent = applyEvent;
    Take(Event::Began);
    const TransferWatch watch{
        [this] { m_events.fetch_add(1, std::memory_order_release); },
        [this](int timeoutMs) {
            m_attemptTimeoutMs.store(timeoutMs, std::memory_order_relaxed);
            m_attemptSince.store(SteadyNanoseconds(), std::memory_order_release);
            return m_stopAsked.load(std::memory_order_acquire) || StopRequested(timeoutMs);
        },
    };
    m_tick.start();
    TransferOutcome outcome;
    m_usb.Run([&] { outcome = transfer(watch); },
        [this] {
            const bool asking = m_state == State::Asking;
            Take(Event::Finished);
            if (asking)
                if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != &m_window)
                    modal->close();
        });
    m_tick.stop();
    ApplyEvents();
    m_applyEvent = nullptr;
    return outcome;
}

void TransferFollower::ApplyEvents()
{
    const uint64_t announced = m_events.load(std::memory_order_acquire);
    while (m_applied < announced && m_applyEvent)
        m_applyEvent(m_applied++);
}

void TransferFollower::Tick()
{
    ApplyEvents();
    const SplicerIdentity& splicer = m_line.splicer;
    const int64_t since = m_attemptSince.load(std::memory_order_acquire);
    const double waited = since != 0 ? double(SteadyNanoseconds() - since) / 1e9 : 0;
    std::string line;
    if (m_stopBy != StopBy::Nobody)
        line = StoppingLine(splicer);
    else if (m_state != State::Idle && waited > kWaitSaidAfterSeconds)
        line = WaitingLine(splicer, m_events.load(std::memory_order_acquire), m_line.blocks, m_line.isUpdate, waited,
            m_attemptTimeoutMs.load(std::memory_order_relaxed));
    else
        line = TransferProgressLine(
            splicer, m_done, m_line.blocks, PaceOf(m_done, m_line.blocks, kBlockSize, Seconds()));
    emit LineChanged(QString::fromStdString(line), splicer);
}

void TransferFollower::AskToStop()
{
    if (m_state != State::Running || StopSignal() != 0)
        return;
    const QString splicer = QString::fromStdString(SplicerName(m_line.splicer));
    const QString question = m_line.isUpdate
        ? TrQ("Stop the update of %1? It will hold an incomplete update until it is updated again.").arg(splicer)
        : TrQ("Stop reading the frame from %1? Nothing of it will be saved.").arg(splicer);
    Take(Event::AskedToStop);
    const bool stop = m_askToStop(question);
    Take(stop ? Event::StoppedInWindow : Event::WentOn);
    if (stop && m_state == State::Stopping)
        Tick();
}

bool TransferFollower::Stop()
{
    if (m_state == State::Idle)
        return false;
    Take(Event::StoppedOnBus);
    Tick();
    return true;
}

std::string TransferFollower::StoppedHereCause() const
{
    return m_stopBy == StopBy::Bus ? kStoppedOnBus : kStoppedInWindow;
}
