// SPDX-License-Identifier: Apache-2.0
#pragma once
// Service commands from outside the program: the session D-Bus carries a command identifier to
// the dialog as if the dialog had received it from one of its own controls.

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>

#include <optional>

class CTarvelDlg;
struct SplicerChoice;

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
// bench can be reached: "org.tarvel.Tarvel.Bus001.Dev005" (--device), and, named by what a replug
// leaves as it is, "org.tarvel.Tarvel.Serial.SN-B7" (--serial) or "org.tarvel.Tarvel.Port._31-1_2E4"
// (--port). A bus name's element takes only [A-Za-z0-9_-] and no digit first: every other byte, '_'
// itself and a first digit are written _XX (the byte in hex), so that two serials never meet in one
// name; a serial too long for a bus name (255 bytes) is cut and ends in "__" and a hash of it whole.
QString BusServiceName(const std::optional<SplicerChoice>& splicer);

class CommandBus : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tarvel.Dialog")
    // What the window's splicer line says, for a script that drives a window on a bench.
    Q_PROPERTY(QString SplicerLine READ SplicerLine SCRIPTABLE true)
    // Whether a command runs; a change is announced with PropertiesChanged.
    Q_PROPERTY(bool Busy READ Busy SCRIPTABLE true)
    // "BUS:DEV" of the splicer the line is about, or empty; a change is announced too. Written, it
    // chooses the splicer the window's commands use, as ChooseSplicer does ("" for the first found); a
    // property write cannot carry an error, so one that cannot be chosen leaves it as it was
    // (ChooseSplicer says why).
    Q_PROPERTY(QString Splicer READ Splicer WRITE SetSplicer SCRIPTABLE true)
    // That splicer's serial as ShownSerial writes it, empty without one; announced with Splicer.
    Q_PROPERTY(QString SplicerSerial READ SplicerSerial SCRIPTABLE true)
public:
    explicit CommandBus(CTarvelDlg* dialog);

    // Registers on `connection` under `serviceName`. Empty when done; otherwise why not (not
    // connected, or the name taken and by whom), and no D-Bus.
    QString Register(QDBusConnection connection, const QString& serviceName = QString::fromLatin1(kBusServiceName));

    QString SplicerLine() const;
    bool Busy() const;
    QString Splicer() const;
    void SetSplicer(const QString& splicer);
    QString SplicerSerial() const;

signals:
    // A command that used the splicer ended: job "update" or "read-frame", result "done",
    // "failed" or "stopped", and its cause.
    Q_SCRIPTABLE void Finished(const QString& job, const QString& result, const QString& cause);

public slots:
    Q_SCRIPTABLE void Command(int id);
    // Stops the running transfer before its next attempt, without a question; answered at once,
    // never queued. The job then ends "stopped", and the window stays open.
    Q_SCRIPTABLE void Stop();
    // Chooses the splicer the window's commands use, by "BUS:DEV", "serial=TEXT" or "port=PATH" (""
    // for the first found), as a write of Splicer does, with an error when it cannot: none of those,
    // not connected, a serial that more than one splicer has, or a window bound at its start.
    Q_SCRIPTABLE void ChooseSplicer(const QString& splicer);

private:
    void AnnounceChange(const QVariantMap& changed);

    CTarvelDlg* m_dialog;
    QDBusConnection m_connection;
};
