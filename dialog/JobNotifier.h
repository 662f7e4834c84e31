// SPDX-License-Identifier: Apache-2.0
#pragma once
// A word to the desktop when a long transfer with the splicer ends, for a user who left the window
// meanwhile: a notification (org.freedesktop.Notifications) with the outcome line the window
// shows, each replacing the one before. Asked without waiting for an answer: a desktop without a
// notification server shows nothing, and the window goes on as ever.

#include "files/History.h"

#include <QDBusConnection>
#include <QObject>

class CTarvelDlg;

// A transfer whose job ran this long or longer is worth a notification when it ends.
inline constexpr double kLongJobSeconds = 10;

class JobNotifier : public QObject {
public:
    // Notifies over `bus`, the session bus, of the transfers of `dialog`, which owns the notifier.
    JobNotifier(CTarvelDlg* dialog, QDBusConnection bus);

private:
    void TransferFinished(const QString& title, JobResult result, double seconds, const QString& line);

    QDBusConnection m_bus;
    uint m_shown = 0;  // the server's id for the last notification, which the next replaces
};
