// SPDX-License-Identifier: Apache-2.0
#include "dialog/CommandBus.h"

#include "dialog/TarvelDlg.h"
#include "usb/DeviceAddress.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

CommandBus::CommandBus(CTarvelDlg* dialog)
    : QObject(dialog)
    , m_dialog(dialog)
    , m_connection(QString())
{
    connect(dialog, &CTarvelDlg::JobFinished, this, &CommandBus::Finished);
    connect(dialog, &CTarvelDlg::BusyChanged, this, [this](bool busy) { AnnounceChange("Busy", busy); });
    connect(dialog, &CTarvelDlg::LineSplicerChanged, this,
        [this](const QString& splicer) { AnnounceChange("Splicer", splicer); });
}

QString BusServiceName(const std::optional<DeviceAddress>& splicer)
{
    QString name = QString::fromLatin1(kBusServiceName);
    if (splicer)
        name += QString::asprintf(".Bus%03d.Dev%03d", splicer->bus, splicer->device);
    return name;
}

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
    if (const QDBusReply<uint> pid = bus->servicePid(serviceName); pid.isValid())
        return QStringLiteral("process %1 holds it").arg(pid.value());
    if (const QDBusReply<QString> owner = bus->serviceOwner(serviceName); owner.isValid())
        return QStringLiteral("the connection %1 holds it").arg(owner.value());
    const QString error = connection.lastError().message();
    return error.isEmpty() ? QStringLiteral("the bus refused it") : error;
}

void CommandBus::Command(int id)
{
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

void CommandBus::Stop()
{
    if (!m_dialog->StopTransfer() && calledFromDBus())
        sendErrorReply(QString::fromLatin1(kBusErrorNoTransfer),
            QStringLiteral("No transfer is running: Stop ends a transfer with the splicer, nothing else."));
}

QString CommandBus::SplicerLine() const { return m_dialog->SplicerLineText(); }

bool CommandBus::Busy() const { return m_dialog->IsRunningCommand(); }

QString CommandBus::Splicer() const { return m_dialog->LineSplicer(); }

namespace {

// Empty when `splicer` ("" for the first found) is now the window's; else why not.
QString Choose(CTarvelDlg& dialog, const QString& splicer)
{
    const std::optional<DeviceAddress> address
        = splicer.isEmpty() ? std::nullopt : ParseDeviceAddress(splicer.toStdString());
    if (!splicer.isEmpty() && !address)
        return QStringLiteral("'%1' is not BUS:DEV").arg(splicer);
    return dialog.ChooseSplicer(address);
}

}  // namespace

void CommandBus::SetSplicer(const QString& splicer) { Choose(*m_dialog, splicer); }

void CommandBus::ChooseSplicer(const QString& splicer)
{
    if (const QString refused = Choose(*m_dialog, splicer); !refused.isEmpty() && calledFromDBus())
        sendErrorReply(QString::fromLatin1(kBusErrorNoSuchSplicer), refused);
}

void CommandBus::AnnounceChange(const char* property, const QVariant& value)
{
    if (!m_connection.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kBusObjectPath),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
    signal << QString::fromLatin1(kBusInterface) << QVariantMap{{QString::fromLatin1(property), value}}
           << QStringList();
    m_connection.send(signal);
}
