// SPDX-License-Identifier: Apache-2.0
#include "dialog/TransferFollower.h"

#include "dialog/DialogTemplate.h"
#include "dialog/DisplaySync.h"
#include "usb/JobCause.h"
#include "usb/StopSignals.h"

#include <QApplication>
#include <QWidget>

// Runs one transfer at a time on the USB thread and mirrors it in the window. Follow starts it and
// blocks in a nested event loop, during which the timer, AskToStop and Stop still run on the
// window's thread. They change the state through Take, and the transfer learns of a stop only
// through the atomic flag its watch polls. Progress comes back as a count of announced events,
// which each tick catches up with.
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
        // The first to ask keeps the credit: a window stop answered after a bus stop leaves Bus in
        // place.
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
        // With Bus already in m_stopBy, an answer to go on still leads to Stopping, since the flag
        // is set and is not taken back.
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
        // m_stopBy stays as it is until the next Began, so the cause can still be read after the
        // end.
        m_state = State::Idle;
        break;
    }
    SayWhetherItCanStop();
}

TransferOutcome TransferFollower::Follow(
    const TransferSubject& subject, const Transfer& transfer, const std::function<void(uint64_t event)>& applyEvent)
{
    m_subject = subject;
    // Must come before the first Tick, which dereferences m_live.
    m_live.emplace();
    m_applied = 0;
    m_applyEvent = applyEvent;
    Take(Event::Began);
    Tick();
    const TransferWatch watch = m_live->Watch(
        [this](int timeoutMs) { return m_stopAsked.load(std::memory_order_acquire) || StopRequested(timeoutMs); });
    m_tick.start();
    TransferOutcome outcome;
    m_usb.Run([&] { outcome = transfer(watch); },
        [this] {
            // Read before Finished, which overwrites Asking with Idle. Closing the question then
            // lets AskToStop return, and Idle ignores its answer.
            const bool asking = m_state == State::Asking;
            Take(Event::Finished);
            if (asking)
                if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != &m_window)
                    modal->close();
        });
    m_tick.stop();
    // Takes what was announced since the last tick, while the callback is still set.
    ApplyEvents();
    m_applyEvent = nullptr;
    return outcome;
}

void TransferFollower::SayWhetherItCanStop()
{
    // A stop signal stops the transfer as surely as the window would.
    const bool canStop = (m_state == State::Running || m_state == State::Asking) && StopSignal() == 0;
    if (canStop != m_canStop)
        emit CanStopChanged(m_canStop = canStop);
}

void TransferFollower::ApplyEvents()
{
    const uint64_t announced = m_live ? m_live->Announced() : 0;
    // With 3 applied and 5 announced, events 3 and 4 go out. The count rises before each call, so
    // a nested tick cannot repeat an event.
    while (m_applied < announced && m_applyEvent)
        m_applyEvent(m_applied++);
}

void TransferFollower::Tick()
{
    ApplyEvents();
    SayWhetherItCanStop();
    const bool stopping = m_stopBy != StopBy::Nobody || StopSignal() != 0;
    const std::string line = LiveTransferLine(m_subject, m_live->Look(stopping));
    emit LineChanged(QString::fromStdString(line), m_subject.splicer);
}

void TransferFollower::AskToStop()
{
    if (m_state != State::Running || StopSignal() != 0)
        return;
    const QString splicer = QString::fromStdString(SplicerName(m_subject.splicer));
    const QString question = m_subject.isUpdate
        ? TrQ("Stop the update of %1? It will hold an incomplete update until it is updated again.").arg(splicer)
        : TrQ("Stop reading the frame from %1? Nothing of it will be saved.").arg(splicer);
    Take(Event::AskedToStop);
    const bool stop = m_askToStop(question);
    Take(stop ? Event::StoppedInWindow : Event::WentOn);
    // False if the transfer ended while the question was open.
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
