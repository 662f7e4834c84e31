// SPDX-License-Identifier: Apache-2.0
#include "dialog/CommandBus.h"

#include "dialog/TarvelDlg.h"
#include "usb/SplicerIdentity.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

#include <cstdint>

// Puts the dialog on D-Bus: calls from the bus become calls on the dialog, and the dialog's
// signals go back out as bus signals. The dialog keeps all state; this object adds only the
// connection that Register stores, so property reads ask the dialog each time. Before Register
// succeeds in exporting the object there is no connection to announce on, and changes are dropped.
// BusServiceName builds the name a caller can hand to Register. Refusals return as D-Bus error
// replies, and only when the call came from the bus.
CommandBus::CommandBus(CTarvelDlg* dialog)
    : QObject(dialog)
    , m_dialog(dialog)
    , m_connection(QString())
{
    connect(dialog, &CTarvelDlg::JobFinished, this, &CommandBus::Finished);
    connect(dialog, &CTarvelDlg::BusyChanged, this, [this](bool busy) {
        AnnounceChange({{QStringLiteral("Busy"), busy}});
    });
    // Both values go in one message, so a listener never pairs a new splicer with the old serial.
    connect(dialog, &CTarvelDlg::LineSplicerChanged, this, [this](const QString& splicer, const QString& serial) {
        AnnounceChange({{QStringLiteral("Splicer"), splicer}, {QStringLiteral("SplicerSerial"), serial}});
    });
}

namespace {

// The longest bus name the bus takes.
constexpr qsizetype kLongestBusName = 255;
// What ends a cut element: "__" and 16 hex digits.
constexpr qsizetype kCutMark = 18;

// An underscore is not plain, though bus names allow it, because it starts an escape; a leading
// digit is not, because an element of a bus name may not begin with one.
bool Plain(char c, bool first)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || (!first && c >= '0' && c <= '9');
}

// `text` as the last element of a bus name that has `room` bytes left for it.
QString BusNameElement(const std::string& text, qsizetype room)
{
    // For example "7A_1" becomes "_37A_5F1": the first 7 is escaped, the later 1 is kept.
    QString element;
    for (const char c : text)
        element += Plain(c, element.isEmpty()) ? QString(QLatin1Char(c))
                                               : QString::asprintf("_%02X", unsigned(static_cast<unsigned char>(c)));
    if (element.size() <= room)
        return element;
    // FNV-1a of the whole text: two long serials that begin alike still get names of their own.
    uint64_t hash = 14695981039346656037ull;
    for (const char c : text)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // With cut at 10, an escape starting at 8 fills 8 to 10 and would be split, so the cut moves
    // back to 8; one starting at 7 ends at 9 and stays whole.
    qsizetype cut = room - kCutMark;
    // An escape is not cut in two.
    if (const qsizetype escape = element.lastIndexOf(QLatin1Char('_'), cut - 1); escape >= 0 && escape + 3 > cut)
        cut = escape;
    // Escapes never yield two underscores in a row, so a cut element cannot equal an uncut one.
    return element.left(cut) + QString::asprintf("__%016llX", static_cast<unsigned long long>(hash));
}

}  // namespace

QString BusServiceName(const std::optional<SplicerChoice>& splicer)
{
    QString name = QString::fromLatin1(kBusServiceName);
    if (!splicer)
        return name;
    switch (splicer->by) {
    case SplicerChoice::By::Address:
        // Bus 3, device 7 gives ".Bus003.Dev007"; the letters keep each element from starting with
        // a digit.
        return name + QString::asprintf(".Bus%03d.Dev%03d", splicer->address.bus, splicer->address.device);
    case SplicerChoice::By::Serial:
        name += QStringLiteral(".Serial.");
        break;
    case SplicerChoice::By::Port:
        name += QStringLiteral(".Port.");
        break;
    }
    // The prefix is already in the name, so the room left keeps the whole within the limit.
    return name + BusNameElement(splicer->text, kLongestBusName - name.size());
}

// Returns an empty string on success, else the reason. The object is exported before the name is
// requested, so whoever sees the name finds the object behind it.
QString CommandBus::Register(QDBusConnection connection, const QString& serviceName)
{
    if (!connection.isConnected())
        return QStringLiteral("not connected to a session bus");
    if (!connection.registerObject(QString::fromLatin1(kBusObjectPath), this,
            QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals
                | QDBusConnection::ExportScriptableProperties))
        return QStringLiteral("the object path %1 is taken on this connection")
            .arg(QString::fromLatin1(kBusObjectPath));
    m_connection = connection;
    if (connection.registerService(serviceName))
        return {};
    // A name that is taken is no error of the call: the bus is asked who holds it.
    QDBusConnectionInterface* bus = connection.interface();
    // Falls back step by step: the holder's process, its connection name, the last error, then a
    // fixed text.
    if (const QDBusReply<uint> pid = bus->servicePid(serviceName); pid.isValid())
        return QStringLiteral("process %1 holds it").arg(pid.value());
    if (const QDBusReply<QString> owner = bus->serviceOwner(serviceName); owner.isValid())
        return QStringLiteral("the connection %1 holds it").arg(owner.value());
    const QString error = connection.lastError().message();
    return error.isEmpty() ? QStringLiteral("the bus refused it") : error;
}

void CommandBus::Command(int id)
{
    // Checked before queueing, so an unknown id takes no place in the queue.
    if (!CTarvelDlg::IsCommand(id)) {
        if (calledFromDBus())
            sendErrorReply(QString::fromLatin1(kBusErrorUnknownCommand),
                QStringLiteral("%1 is no command of the dialog; it was ignored.").arg(id));
        return;
    }
    // The caller is answered at once; the command runs later from the event loop, like a click.
    if (!m_dialog->QueueBusCommand(id) && calledFromDBus())
        sendErrorReply(QString::fromLatin1(kBusErrorBusy),
            QStringLiteral("%1 commands from the bus are already waiting; command %2 was not queued.")
                .arg(kBusCommandsWaitingMax)
                .arg(id));
}

// Goes straight to the dialog instead of through the command queue, so it does not wait behind
// queued commands.
void CommandBus::Stop()
{
    if (!m_dialog->StopTransfer() && calledFromDBus())
        sendErrorReply(QString::fromLatin1(kBusErrorNoTransfer),
            QStringLiteral("No transfer is running: Stop ends a transfer with the splicer, nothing else."));
}

QString CommandBus::SplicerLine() const { return m_dialog->SplicerLineText(); }

bool CommandBus::Busy() const { return m_dialog->IsRunningCommand(); }

QString CommandBus::Splicer() const { return m_dialog->LineSplicer(); }

QString CommandBus::SplicerSerial() const { return m_dialog->LineSerial(); }

namespace {

// Empty when `splicer` ("" for the first found) is now the window's; else why not.
QString Choose(CTarvelDlg& dialog, const QString& splicer)
{
    const std::optional<SplicerChoice> choice
        = splicer.isEmpty() ? std::nullopt : ParseSplicerChoice(splicer.toStdString());
    // A missing choice alone is ambiguous: it also stands for the first splicer found. Only
    // non-empty text that did not parse is refused, before the dialog is touched.
    if (!splicer.isEmpty() && !choice)
        return QStringLiteral("'%1' is not BUS:DEV, serial=TEXT or port=PATH").arg(splicer);
    return dialog.ChooseSplicer(choice);
}

}  // namespace

// Drops the reason for a refusal; ChooseSplicer makes the same choice and reports it.
void CommandBus::SetSplicer(const QString& splicer) { Choose(*m_dialog, splicer); }

void CommandBus::ChooseSplicer(const QString& splicer)
{
    if (const QString refused = Choose(*m_dialog, splicer); !refused.isEmpty() && calledFromDBus())
        sendErrorReply(QString::fromLatin1(kBusErrorNoSuchSplicer), refused);
}

void CommandBus::AnnounceChange(const QVariantMap& changed)
{
    if (!m_connection.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kBusObjectPath),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
    // The standard signal's order: interface, changed values, then names of properties invalidated
    // without a value, of which there are none here.
    signal << QString::fromLatin1(kBusInterface) << changed << QStringList();
    m_connection.send(signal);
}
