// SPDX-License-Identifier: Apache-2.0
#pragma once
// Service commands from outside the program: the session D-Bus carries a command identifier to
// the dialog as if the dialog had received it from one of its own controls.

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>

#include <optional>

class CTarvelDlg;
struct DeviceAddress;

inline constexpr char kBusServiceName[] = "org.tarvel.Tarvel";
inline constexpr char kBusObjectPath[] = "/dialog";
inline constexpr char kBusInterface[] = "org.tarvel.Dialog";
// The error a bus command gets when kBusCommandsWaitingMax bus commands already wait.
inline constexpr char kBusErrorBusy[] = "org.tarvel.Tarvel.Error.Busy";
// The error a bus command gets for an identifier that names no command; the window ignores it.
inline constexpr char kBusErrorUnknownCommand[] = "org.tarvel.Tarvel.Error.UnknownCommand";
// The error a write of Splicer gets when it cannot choose that splicer.
inline constexpr char kBusErrorNoSuchSplicer[] = "org.tarvel.Tarvel.Error.CannotChooseSplicer";
// The error Stop gets when no transfer runs.
inline constexpr char kBusErrorNoTransfer[] = "org.tarvel.Tarvel.Error.NoTransfer";

// The plain window's name, or one per splicer for a window bound to it, so that each window of a
// bench can be reached: "org.tarvel.Tarvel.Bus001.Dev005".
QString BusServiceName(const std::optional<DeviceAddress>& splicer);

class CommandBus : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tarvel.Dialog")
    // What the window's splicer line says, for a script that drives a window on a bench.
    Q_PROPERTY(QString SplicerLine READ SplicerLine SCRIPTABLE true)
    // Whether a command runs; a change is announced with PropertiesChanged.
    Q_PROPERTY(bool Busy READ Busy SCRIPTABLE true)
    // "BUS:DEV" of the splicer the line is about, or empty; a change is announced too. Written, it
    // chooses the splicer the window's commands use ("" for the first found); a property write
    // cannot carry an error, so one that cannot be chosen leaves it as it was (ChooseSplicer says why).
    Q_PROPERTY(QString Splicer READ Splicer WRITE SetSplicer SCRIPTABLE true)
public:
    explicit CommandBus(CTarvelDlg* dialog);

    // Registers on `connection` under `serviceName`. Empty when done; otherwise why not (not
    // connected, or the name taken and by whom), and no D-Bus.
    QString Register(QDBusConnection connection, const QString& serviceName = QString::fromLatin1(kBusServiceName));

    QString SplicerLine() const;
    bool Busy() const;
    QString Splicer() const;
    void SetSplicer(const QString& splicer);

signals:
    // A command that used the splicer ended: job "update" or "read-frame", result "done",
    // "failed" or "stopped", and its cause.
    Q_SCRIPTABLE void Finished(const QString& job, const QString& result, const QString& cause);

public slots:
    Q_SCRIPTABLE void Command(int id);
    // Stops the running transfer before its next attempt, without a question; answered at once,
    // never queued. The job then ends "stopped", and the window stays open.
    Q_SCRIPTABLE void Stop();
    // Chooses the splicer as a write of Splicer does, with an error when it cannot: not BUS:DEV,
    // not connected, or a window that --device bound.
    Q_SCRIPTABLE void ChooseSplicer(const QString& splicer);

private:
    void AnnounceChange(const char* property, const QVariant& value);

    CTarvelDlg* m_dialog;
    QDBusConnection m_connection;
};
