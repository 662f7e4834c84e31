// SPDX-License-Identifier: Apache-2.0
#include "dialog/JobNotifier.h"

#include "dialog/TarvelDlg.h"
#include "formats/Catalogue.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

// The urgency hint's levels.
constexpr uchar kNormalUrgency = 1;
// Used for every result other than Done.
constexpr uchar kCriticalUrgency = 2;

}  // namespace

JobNotifier::JobNotifier(CTarvelDlg* dialog, QDBusConnection bus)
    : QObject(dialog)
    , m_bus(std::move(bus))
{
    // With this object as the receiver, Qt drops the connection when either side is destroyed.
    connect(dialog, &CTarvelDlg::TransferFinished, this, &JobNotifier::TransferFinished);
}

void JobNotifier::TransferFinished(const QString& title, JobResult result, double seconds, const QString& line)
{
    // A job of 9.9 seconds passes in silence, while one of exactly 10 is announced.
    if (seconds < kLongJobSeconds || !m_bus.isConnected())
        return;
    QDBusMessage notify = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("Notify"));
    const QString summary = QString::fromStdString(
        Format(Tr("%s, %s"), title.toStdString().c_str(), JobResultText(JobResultWord(result)).c_str()));
    const QVariantMap hints = {
        {QStringLiteral("urgency"), QVariant::fromValue(result == JobResult::Done ? kNormalUrgency : kCriticalUrgency)},
        {QStringLiteral("desktop-entry"), QStringLiteral("org.tarvel.Tarvel")},
    };
    // The body may be read as markup: a file's name in it stays text.
    notify << QStringLiteral("Tarvel") << m_shown << QStringLiteral("org.tarvel.Tarvel") << summary
           << line.toHtmlEscaped() << QStringList() << hints << -1;
    // As a child of the notifier, a watcher still waiting for its answer is destroyed with it, so
    // the lambda cannot run on a dead object.
    auto* answer = new QDBusPendingCallWatcher(m_bus.asyncCall(notify), this);
    // A failed call leaves m_shown as it was. Until a first valid answer it stays 0, which asks
    // the server for a new notification instead of a replacement.
    connect(answer, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        if (const QDBusPendingReply<uint> id = *call; id.isValid())
            m_shown = id.value();
        // Deferred, because the watcher is still emitting the signal that runs this lambda.
        call->deleteLater();
    });
}
