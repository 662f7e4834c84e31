// SPDX-License-Identifier: Apache-2.0
#include "dialog/SplicerWatch.h"

#include "dialog/DialogTemplate.h"
#include "formats/Catalogue.h"
#include "usb/SplicerLine.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QSocketNotifier>

#include <utility>

SplicerWatch::SplicerWatch(UsbThread& usb)
    : m_usb(usb)
    , m_plugs(PlugMonitor::Open())
{
    if (m_plugs) {
        auto* plugNotifier = new QSocketNotifier(m_plugs->Fd(), QSocketNotifier::Read, this);
        connect(plugNotifier, &QSocketNotifier::activated, this, [this] {
            if (m_plugs->TakeEvents())
                LookForSplicers();
        });
    }
    m_timer.setInterval(m_plugs ? kSplicerSafetyLookIntervalMs : kSplicerLookIntervalMs);
    m_lookAfterCommand.setSingleShot(true);
    m_lookAfterCommand.setInterval(0);
    connect(&m_lookAfterCommand, &QTimer::timeout, this, &SplicerWatch::LookForSplicers);
    connect(&m_timer, &QTimer::timeout, this,
        m_plugs ? &SplicerWatch::LookAgainUnlessNodesChanged : &SplicerWatch::LookForSplicers);
}

SplicerWatch::~SplicerWatch() = default;

void SplicerWatch::Start()
{
    LookForSplicers();
    m_timer.start();
}

void SplicerWatch::StopTimer()
{
    m_timer.stop();
    m_lookAfterCommand.stop();
}

void SplicerWatch::CommandBegins()
{
    m_commandRuns = true;
    ++m_commandsBegun;
}

void SplicerWatch::CommandEnded(bool lineHoldsOutcome)
{
    m_commandRuns = false;
    m_outcomeShown = lineHoldsOutcome;
    m_timer.start();
    // The plugs udev told of during the command went unlooked at, and the command itself may have
    // met a splicer that is gone: the menu and the choices follow at once, not at the next interval.
    m_lookAfterCommand.start();
}

void SplicerWatch::LookForSplicers() { Look(false); }

void SplicerWatch::LookAgainUnlessNodesChanged() { Look(true); }

void SplicerWatch::Look(bool unlessNodesChanged)
{
    if (m_state != State::Resting) {
        m_state = State::LookingAgain;
        return;
    }
    if (m_commandRuns)
        return;
    m_state = State::Looking;
    const bool taken = TakeLook(unlessNodesChanged);
    if (std::exchange(m_state, State::Resting) == State::LookingAgain)
        QTimer::singleShot(0, this, &SplicerWatch::LookForSplicers);
    if (taken && !m_outcomeShown)
        ShowFound();
}

bool SplicerWatch::TakeLook(bool unlessNodesChanged)
{
    const uint64_t commandsBefore = m_commandsBegun;
    // The nodes are read before the scan: one plugged in meanwhile differs at the next look.
    auto [found, nodes] = m_usb.Call([unlessNodesChanged, known = m_found, nodesAtLook = m_nodesAtLook] {
        std::vector<std::string> nodes = DeviceNodes();
        if (unlessNodesChanged && nodes == nodesAtLook)
            return std::pair(LookAgain(known), std::move(nodes));
        return std::pair(LookAtSplicers(), std::move(nodes));
    });
    if (m_commandsBegun != commandsBefore || m_commandRuns)
        return false;
    // The nodes go with the splicers found at them: a later look that finds the nodes unchanged
    // looks again at these splicers, never at older ones.
    m_nodesAtLook = std::move(nodes);
    m_found = std::move(found);
    return true;
}

namespace {

std::vector<SplicerIdentity> Present(const std::vector<ListedSplicer>& found)
{
    return std::vector<SplicerIdentity>(found.begin(), found.end());
}

// How a splicer chosen in the menu is kept: by what a replug leaves as it is, as far as that tells
// it from the others present.
SplicerChoice KeptChoice(const SplicerIdentity& splicer, const std::vector<ListedSplicer>& found)
{
    if (splicer.serial) {
        const SplicerChoice bySerial{SplicerChoice::By::Serial, {}, ShownSerial(*splicer.serial)};
        if (FindChosen(bySerial, Present(found)).status == ChoiceFound::Status::Found)
            return bySerial;
    }
    if (!splicer.port.empty())
        return {SplicerChoice::By::Port, {}, splicer.port};
    return {SplicerChoice::By::Address, splicer.address, {}};
}

// The option that binds a window to the splicer `choice` names.
QString OptionName(const SplicerChoice& choice)
{
    switch (choice.by) {
    case SplicerChoice::By::Serial:
        return QStringLiteral("--serial");
    case SplicerChoice::By::Port:
        return QStringLiteral("--port");
    case SplicerChoice::By::Address:
        break;
    }
    return QStringLiteral("--device");
}

QString Text(const std::string& text) { return QString::fromStdString(text); }

// The option with its value, as the window was started with it: "--serial SN-B7".
QString StartOption(const SplicerChoice& choice)
{
    return OptionName(choice) + QLatin1Char(' ')
        + Text(choice.by == SplicerChoice::By::Address ? AddressText(choice.address) : choice.text);
}

}  // namespace

std::optional<DeviceSession> OpenTarget(const std::optional<SplicerChoice>& target)
{
    if (!target)
        return OpenSplicer();
    return OpenChosenSplicer(*target).session;
}

ChoiceFound SplicerWatch::FindTarget() const
{
    return Target() ? FindChosen(*Target(), Present(m_found)) : ChoiceFound{};
}

void SplicerWatch::ShowFound()
{
    const ChoiceFound target = FindTarget();
    if (target.status == ChoiceFound::Status::Ambiguous) {
        // A command would open none of them: the line says why rather than name one.
        emit LineChanged(
            TrQ("Cannot tell which splicer to use: %1").arg(Text(ChoiceFailure(*Target(), target))), std::nullopt);
        return;
    }
    emit LineChanged(Text(IdleLine(m_found, Target())), SplicerInUse(m_found, Target()));
}

void SplicerWatch::Bind(const SplicerChoice& choice)
{
    m_bound = choice;
    LookForSplicers();
}

QString SplicerWatch::Choose(const std::optional<SplicerChoice>& choice)
{
    if (m_bound)
        return TrQ("this window was started with %1 and keeps that splicer").arg(StartOption(*m_bound));
    // While a command runs the USB thread is its own: the last look has to do.
    if (!m_commandRuns)
        TakeLook(false);
    if (choice) {
        const ChoiceFound found = FindChosen(*choice, Present(m_found));
        if (found.status != ChoiceFound::Status::Found)
            return choice->by == SplicerChoice::By::Address
                ? TrQ("splicer %1 is not connected").arg(Text(AddressText(choice->address)))
                : Text(ChoiceFailure(*choice, found));
    }
    m_chosen = choice;
    if (!m_commandRuns && !m_outcomeShown)
        ShowFound();
    return {};
}

void SplicerWatch::FillMenu(QMenu* menu)
{
    menu->clear();
    const ChoiceFound target = FindTarget();
    if (m_bound) {
        const std::string name
            = target.status == ChoiceFound::Status::Found ? SplicerName(target.matches.front()) : ChoiceName(*m_bound);
        menu->addAction(TrQ("Bound to %1 by %2").arg(Text(name), OptionName(*m_bound)))->setEnabled(false);
        return;
    }
    auto* group = new QActionGroup(menu);
    QAction* first = menu->addAction(TrQ("&First Found"));
    first->setCheckable(true);
    first->setChecked(!m_chosen);
    group->addAction(first);
    connect(first, &QAction::triggered, this, [this] { Choose(std::nullopt); });
    if (!m_found.empty() || m_chosen)
        menu->addSeparator();
    const auto offer = [&](const QString& text, bool checked, const SplicerChoice& choice) {
        QAction* action = menu->addAction(text);
        action->setCheckable(true);
        action->setChecked(checked);
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, choice] { Choose(choice); });
    };
    const bool found = m_chosen && target.status == ChoiceFound::Status::Found;
    for (const ListedSplicer& splicer : m_found)
        offer(TrQ("%1 (%2)").arg(Text(SplicerName(splicer)), QString::fromUtf8(Tr(LookWord(splicer.access)))),
            found && target.matches.front() == splicer, KeptChoice(splicer, m_found));
    // Unplugged, or not one splicer, and still chosen.
    if (m_chosen && !found)
        offer(TrQ("%1 (%2)").arg(Text(ChoiceName(*m_chosen)),
                  target.status == ChoiceFound::Status::Absent ? TrQ("not connected")
                                                               : TrQ("on %1 splicers").arg(target.matches.size())),
            true, *m_chosen);
}
