// SPDX-License-Identifier: Apache-2.0
#include "app/TarvelApp.h"

#include "dialog/CommandBus.h"
#include "dialog/TarvelDlg.h"
#include "usb/StopSignals.h"

#include <QApplication>

bool CTarvelApp::InitInstance()
{
    CTarvelDlg dlg;
    dlg.ListenForStopSignals();
    // Without a session bus the program simply takes no commands from outside.
    (new CommandBus(&dlg))->Register(QDBusConnection::sessionBus());
    dlg.exec();
    return false;
}

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(TARVEL_VERSION));
    // Ties the window to its desktop entry and icon where the window class does not (Wayland).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tarvel.Tarvel"));
    CTarvelApp theApp;
    theApp.InitInstance();
    // A window a signal closed ends as the signal would have ended it, so scripts can tell.
    return StopSignal() != 0 ? 128 + StopSignal() : 0;
}
