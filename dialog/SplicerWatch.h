// SPDX-License-Identifier: Apache-2.0
#pragma once
// The splicers on the buses as the window sees them between commands, and the one its commands
// use. Looks run on the USB thread (libusb 0.1 keeps global state) when udev tells of a plug, an
// unplug or a claim, and at an interval besides; a look never opens a splicer, since even a short
// claim can make another program's claim fail.

#include "dialog/UsbThread.h"
#include "usb/PlugMonitor.h"
#include "usb/SplicerIdentity.h"
#include "usb/SplicerList.h"
#include "usb/UsbLink.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMenu;

// Between commands the window looks at the buses when udev tells of a plug, an unplug or a claim,
// and this often besides, should an event go astray.
inline constexpr int kSplicerSafetyLookIntervalMs = 10000;
// Where udev tells nothing (no udevd; the simulated splicer), it looks this often, so the splicer
// line still follows a cable within a second.
inline constexpr int kSplicerLookIntervalMs = 500;

// The splicer `target` names as the buses show it now, opened (none: the first found). Runs on the
// USB thread; a serial or a port that names no splicer, or more than one, opens none.
std::optional<DeviceSession> OpenTarget(const std::optional<SplicerChoice>& target);

class SplicerWatch : public QObject {
    Q_OBJECT
public:
    explicit SplicerWatch(UsbThread& usb);
    ~SplicerWatch() override;

    // The first look, and from then on the looks that udev or the interval ask for.
    void Start();
    // No more looks: the window is about to close.
    void StopTimer();
    // A command owns the splicer and the line until it ends: no look starts, and what a look under
    // way finds is dropped, since the command will have said more recent things.
    void CommandBegins();
    // The next look at the interval comes a full interval after the command. While the line holds
    // the command's outcome, which stays until the next command, looks go on for the Splicer menu
    // and the choices, but leave the line alone.
    void CommandEnded(bool lineHoldsOutcome);

    // One look at the buses; nothing happens while a command runs.
    void LookForSplicers();
    // The safety net's look where udev tells of plugs: the buses are scanned only when their device
    // nodes changed, else the splicers found are looked at again.
    void LookAgainUnlessNodesChanged();

    // From now on every command uses the splicer `choice` names and no other, wherever it is plugged in.
    void Bind(const SplicerChoice& choice);
    const std::optional<SplicerChoice>& Bound() const { return m_bound; }
    // Of several splicers, the one every command uses from now on, until another is chosen (or none,
    // the first found): empty when done, else why not. Between commands it looks at the buses first.
    QString Choose(const std::optional<SplicerChoice>& choice);
    const std::optional<SplicerChoice>& Chosen() const { return m_chosen; }
    // What names the splicer a command opens: the bound one, or the chosen one; none: the first found.
    const std::optional<SplicerChoice>& Target() const { return m_bound ? m_bound : m_chosen; }
    // The splicers the last look found, in the order a plain command tries them.
    const std::vector<ListedSplicer>& Found() const { return m_found; }
    // The Splicer menu, from the last look: opening a menu never waits on libusb.
    void FillMenu(QMenu* menu);

signals:
    // What the splicer line should say between commands, and the splicer it is about.
    void LineChanged(const QString& line, const std::optional<SplicerIdentity>& splicer);

private:
    // Only Look changes it. A command may begin, and even end, while a look waits for the USB
    // thread, since the window's event loop runs meanwhile; the look then drops what it found.
    enum class State {
        Resting,  // no look runs
        Looking,  // a look runs on the USB thread
        LookingAgain,  // a look runs, and an event came that it may have missed: another follows it
    };
    void Look(bool unlessNodesChanged);
    // Scans (or looks again) on the USB thread; false when a command began meanwhile, whose splicer
    // the look must not replace.
    bool TakeLook(bool unlessNodesChanged);
    void ShowFound();
    // What the target finds among the splicers of the last look.
    ChoiceFound FindTarget() const;

    UsbThread& m_usb;
    State m_state = State::Resting;
    bool m_commandRuns = false;
    bool m_outcomeShown = false;  // the line holds a command's outcome until the next command
    uint64_t m_commandsBegun = 0;
    std::optional<SplicerChoice> m_bound;
    std::optional<SplicerChoice> m_chosen;
    std::vector<ListedSplicer> m_found;
    std::vector<std::string> m_nodesAtLook;  // DeviceNodes() at the last bus scan
    QTimer m_timer;
    QTimer m_lookAfterCommand;
    std::unique_ptr<PlugMonitor> m_plugs;  // null where udev tells nothing
};
