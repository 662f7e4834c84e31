// SPDX-License-Identifier: Apache-2.0
#include "dialog/CommandBus.h"

#include "dialog/TarvelDlg.h"
#include "usb/DeviceAddress.h"

CommandBus::CommandBus(CTarvelDlg* dialog)
    : QObject(dialog)
    , m_dialog(dialog)
{
}

QString BusServiceName(const std::optional<DeviceAddress>& splicer)
{
    QString name = QString::fromLatin1(kBusServiceName);
    if (splicer)
        name += QString::asprintf(".Bus%03d.Dev%03d", splicer->bus, splicer->device);
    return name;
}

bool CommandBus::Register(QDBusConnection connection, const QString& serviceName)
{
    if (!connection.isConnected())
        return false;
    if (!connection.registerObject(QString::fromLatin1(kBusObjectPath), this,
            QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableProperties))
        return false;
    return connection.registerService(serviceName);
}

void CommandBus::Command(int id)
{
    // The caller is answered at once; the command runs later from the event loop, like a click.
    if (!m_dialog->QueueBusCommand(id) && calledFromDBus())
        sendErrorReply(QString::fromLatin1(kBusErrorBusy),
            QStringLiteral("%1 commands from the bus are already waiting; command %2 was not queued.")
                .arg(kBusCommandsWaitingMax)
                .arg(id));
}

QString CommandBus::SplicerLine() const { return m_dialog->SplicerLineText(); }
