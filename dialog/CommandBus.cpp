// SPDX-License-Identifier: Apache-2.0
#include "dialog/CommandBus.h"

#include "dialog/TarvelDlg.h"
#include "usb/SplicerList.h"

#include <QMetaObject>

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
    if (!connection.registerObject(QString::fromLatin1(kBusObjectPath), this, QDBusConnection::ExportScriptableSlots))
        return false;
    return connection.registerService(serviceName);
}

void CommandBus::Command(int id)
{
    // Answer the caller at once; the command runs from the event loop like a click would, so a
    // long transfer never holds a D-Bus reply.
    QMetaObject::invokeMethod(
        m_dialog, [dialog = m_dialog, id] { dialog->OnCommand(id); }, Qt::QueuedConnection);
}
