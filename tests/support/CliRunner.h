// SPDX-License-Identifier: Apache-2.0
#pragma once
// tarvel-cli as scripts run it: a whole process, the simulated splicer preloaded. The test target
// defines TARVEL_CLI and TARVEL_SIM_LIBRARY.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

struct CliResult {
    int status = -1;
    QString err;
    QString out;
};

// The history of the jobs a test runs stays in the test's folder, never in the home of the user
// who runs the tests.
inline QString StateFolder(const QString& folder) { return folder + QStringLiteral("/state"); }

// tarvel-cli's environment: the simulated splicer preloaded, its libusb calls appended to
// `transcript`, the history in `folder`.
inline QProcessEnvironment CliEnvironment(const QString& folder, const QString& transcript)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TARVEL_SIM_LIBRARY));
    env.insert(QStringLiteral("TARVEL_SIM_TRANSCRIPT"), transcript);
    env.insert(QStringLiteral("XDG_STATE_HOME"), StateFolder(folder));
    return env;
}

// Runs tarvel-cli in `folder` with `environment` ("NAME=VALUE") added to CliEnvironment.
inline CliResult RunCli(
    const QString& folder, const QString& transcript, const QStringList& arguments, const QStringList& environment = {})
{
    QProcess process;
    QProcessEnvironment env = CliEnvironment(folder, transcript);
    for (const QString& entry : environment)
        env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral(TARVEL_CLI), arguments);
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
        QString::fromUtf8(process.readAllStandardError()), QString::fromUtf8(process.readAllStandardOutput())};
}
