// SPDX-License-Identifier: Apache-2.0
#pragma once
// A transfer with the splicer as the window follows it. The transfer runs on the USB thread, where
// one attempt may wait minutes for the splicer; the window's event loop runs meanwhile, so the
// follower takes the transfer's events at the window's own pace, says on the splicer line how far
// it came or how long the splicer keeps it waiting, and stops it before its next attempt when the
// user or the bus asks.

#include "dialog/UsbThread.h"
#include "usb/LiveTransfer.h"
#include "usb/SplicerIdentity.h"
#include "usb/UsbLink.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QWidget;

class TransferFollower : public QObject {
    Q_OBJECT
public:
    // `window` asks its questions through `askToStop`, which returns true for stop; a question still
    // open when the transfer ends is closed, since nothing is left to stop.
    TransferFollower(UsbThread& usb, QWidget& window, std::function<bool(const QString& question)> askToStop);

    using Transfer = std::function<TransferOutcome(const TransferWatch& watch)>;
    // Runs `transfer` on the USB thread while the window's event loop runs, and returns how it ended.
    // Each event the transfer announces through its watch (an update's header, each data block, its
    // final transfer; each block read back) reaches `applyEvent` on the window's thread, in order.
    TransferOutcome Follow(const TransferSubject& subject, const Transfer& transfer,
        const std::function<void(uint64_t event)>& applyEvent);

    bool IsRunning() const { return m_state != State::Idle; }
    // The close box or Esc: asks whether to stop the transfer, unless a stop is under way.
    void AskToStop();
    // The bus's Stop: stops the transfer before its next attempt, without a question; false when
    // none runs.
    bool Stop();
    // Who stopped the last transfer when no signal did, in the words its job's record keeps.
    std::string StoppedHereCause() const;

signals:
    void LineChanged(const QString& line, const SplicerIdentity& splicer);
    // Whether asking to stop means anything now: a transfer runs and no stop is under way.
    void CanStopChanged(bool canStop);

private:
    // The whole machine; only Take changes it.
    //   Idle     --Began--------------------------------------------> Running
    //   Running  --AskedToStop---------------------------------------> Asking
    //   Asking   --WentOn--> Running, or Stopping if the bus stopped it while the question was open
    //   Asking   --StoppedInWindow-----------------------------------> Stopping
    //   Running  --StoppedOnBus--------------------------------------> Stopping
    //   Asking   --StoppedOnBus--> Asking: the question stays open until it is answered or closed
    //   any      --Finished (the USB thread is done)-----------------> Idle
    enum class State {
        Idle,  // no transfer runs: nothing to ask about or stop
        Running,  // a transfer runs on the USB thread
        Asking,  // it runs, and the window asks whether to stop it
        Stopping,  // it runs until its next attempt
    };
    enum class Event { Began, AskedToStop, WentOn, StoppedInWindow, StoppedOnBus, Finished };
    void Take(Event event);

    void SayWhetherItCanStop();
    void ApplyEvents();
    // The splicer line at each refresh: the progress, the wait for an attempt, or the stop.
    void Tick();

    UsbThread& m_usb;
    QWidget& m_window;
    std::function<bool(const QString&)> m_askToStop;

    State m_state = State::Idle;
    bool m_canStop = false;
    // Who asked for the stop; the ending of the transfer names it.
    enum class StopBy { Nobody, Window, Bus } m_stopBy = StopBy::Nobody;

    // What the USB thread counts while the transfer runs, and the stop the window tells it; the
    // window reads at its own pace and never waits.
    std::optional<LiveTransfer> m_live;
    std::atomic<bool> m_stopAsked{false};

    uint64_t m_applied = 0;  // events the window has taken
    std::function<void(uint64_t)> m_applyEvent;
    TransferSubject m_subject;
    QTimer m_tick;
};
