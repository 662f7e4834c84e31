// SPDX-License-Identifier: Apache-2.0
#include "dialog/CommandBus.h"

#include "dialog/TarvelDlg.h"

CommandBus::CommandBus(CTarvelDlg* dialog)
    : QObject(dialog)
    , m_dialog(dialog)
{
}

bool CommandBus::Register(QDBusConnection connection)
{
    if (!connection.isConnected())
        return false;
    if (!connection.registerObject(QString::fromLatin1(kBusObjectPath), this, QDBusConnection::ExportScriptableSlots))
        return false;
    return connection.registerService(QString::fromLatin1(kBusServiceName));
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
