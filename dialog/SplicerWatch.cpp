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
    connect(&m_timer, &QTimer::timeout, this,
        m_plugs ? &SplicerWatch::LookAgainUnlessNodesChanged : &SplicerWatch::LookForSplicers);
}

SplicerWatch::~SplicerWatch() = default;

void SplicerWatch::Start()
{
    LookForSplicers();
    m_timer.start();
}

void SplicerWatch::StopTimer() { m_timer.stop(); }

void SplicerWatch::CommandBegins()
{
    m_held = true;
    ++m_commandsBegun;
}

void SplicerWatch::CommandEnded(bool lineHoldsOutcome)
{
    m_held = lineHoldsOutcome;
    m_timer.start();
}

void SplicerWatch::LookForSplicers() { Look(false); }

void SplicerWatch::LookAgainUnlessNodesChanged() { Look(true); }

void SplicerWatch::Look(bool unlessNodesChanged)
{
    if (m_state != State::Resting) {
        m_state = State::LookingAgain;
        return;
    }
    if (m_held)
        return;
    m_state = State::Looking;
    const uint64_t commandsBefore = m_commandsBegun;
    // The nodes are read before the scan: one plugged in meanwhile differs at the next look.
    auto [found, nodes] = m_usb.Call([unlessNodesChanged, known = m_found, nodesAtLook = m_nodesAtLook] {
        std::vector<std::string> nodes = DeviceNodes();
        if (unlessNodesChanged && nodes == nodesAtLook)
            return std::pair(LookAgain(known), std::move(nodes));
        return std::pair(LookAtSplicers(), std::move(nodes));
    });
    m_nodesAtLook = std::move(nodes);
    if (std::exchange(m_state, State::Resting) == State::LookingAgain)
        QTimer::singleShot(0, this, &SplicerWatch::LookForSplicers);
    if (m_commandsBegun != commandsBefore || m_held)
        return;
    m_found = std::move(found);
    ShowFound();
}

namespace {

std::optional<SplicerChoice> ByAddress(std::optional<DeviceAddress> address)
{
    return address ? std::optional(SplicerChoice{SplicerChoice::By::Address, *address, {}}) : std::nullopt;
}

std::optional<DeviceAddress> AddressOf(const std::optional<SplicerIdentity>& splicer)
{
    return splicer ? std::optional(splicer->address) : std::nullopt;
}

}  // namespace

void SplicerWatch::ShowFound()
{
    emit LineChanged(QString::fromStdString(IdleLine(m_found, ByAddress(Target()))),
        AddressOf(SplicerInUse(m_found, ByAddress(Target()))));
}

void SplicerWatch::Bind(DeviceAddress address)
{
    m_bound = address;
    LookForSplicers();
}

QString SplicerWatch::Choose(std::optional<DeviceAddress> address)
{
    if (m_bound)
        return TrQ("this window was started with --device %1 and keeps that splicer")
            .arg(QString::fromStdString(AddressText(*m_bound)));
    if (address && !SplicerInUse(m_found, ByAddress(address)))
        return TrQ("splicer %1 is not connected").arg(QString::fromStdString(AddressText(*address)));
    m_chosen = address;
    if (!m_held)
        ShowFound();
    return {};
}

void SplicerWatch::FillMenu(QMenu* menu)
{
    menu->clear();
    if (m_bound) {
        menu->addAction(TrQ("Bound to %1 by --device").arg(QString::fromStdString(AddressText(*m_bound))))
            ->setEnabled(false);
        return;
    }
    auto* group = new QActionGroup(menu);
    QAction* first = menu->addAction(TrQ("&First Found"));
    first->setCheckable(true);
    first->setChecked(!m_chosen);
    group->addAction(first);
    connect(first, &QAction::triggered, this, [this] { Choose(std::nullopt); });
    std::vector<ListedSplicer> offered = m_found;
    if (m_chosen && !SplicerInUse(m_found, ByAddress(m_chosen)))
        offered.push_back({{*m_chosen, {}, {}}, SplicerAccess::Ok, {}});  // unplugged, still chosen
    if (!offered.empty())
        menu->addSeparator();
    for (const ListedSplicer& splicer : offered) {
        const DeviceAddress address = splicer.address;
        const bool connected = SplicerInUse(m_found, ByAddress(address)).has_value();
        QAction* action = menu->addAction(TrQ("%1 (%2)").arg(QString::fromStdString(AddressText(address)),
            connected ? QString::fromUtf8(Tr(LookWord(splicer.access))) : TrQ("not connected")));
        action->setCheckable(true);
        action->setChecked(m_chosen == address);
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, address] { Choose(address); });
    }
}
