// SPDX-License-Identifier: Apache-2.0
#include "app/TarvelApp.h"

#include "dialog/CommandBus.h"
#include "dialog/DialogTemplate.h"
#include "dialog/JobNotifier.h"
#include "dialog/Language.h"
#include "dialog/TarvelDlg.h"
#include "usb/StopSignals.h"

#include <QApplication>
#include <QCommandLineParser>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <utility>

bool CTarvelApp::InitInstance()
{
    CTarvelDlg dlg;
    dlg.ListenForStopSignals();
    if (m_splicer)
        dlg.BindSplicer(*m_splicer);
    // Without a session bus the program simply takes no commands from outside; a name that
    // another window holds is worth a word, since commands for this one would reach that one.
    const QDBusConnection bus = QDBusConnection::sessionBus();
    const QString name = BusServiceName(m_splicer);
    if (const QString reason = (new CommandBus(&dlg))->Register(bus, name); !reason.isEmpty() && bus.isConnected())
        std::fprintf(stderr, "Tarvel: %s\n",
            qPrintable(
                TrQ("cannot take the D-Bus name %1 (%2); this window takes no D-Bus commands").arg(name, reason)));
    new JobNotifier(&dlg, bus);
    dlg.exec();
    return false;
}

namespace {

const QString kVersionOption = QStringLiteral("version");
const QString kDeviceOption = QStringLiteral("device");
const QString kSerialOption = QStringLiteral("serial");
const QString kPortOption = QStringLiteral("port");
const QString kLanguageOption = QStringLiteral("lang");

// The window's options, their help in the language in force.
void DescribeOptions(QCommandLineParser& parser)
{
    parser.setApplicationDescription(TrQ("Updates a fusion splicer over USB."));
    parser.addHelpOption();
    // -V as dfu-util and lsusb take it, beside Qt's own -v.
    parser.addOption(QCommandLineOption(
        {QStringLiteral("V"), QStringLiteral("v"), kVersionOption}, TrQ("Displays version information.")));
    parser.addOption(QCommandLineOption(kDeviceOption,
        TrQ("Work on the splicer at BUS:DEV only (as tarvel-cli list shows it), e.g. 001:005."),
        QStringLiteral("BUS:DEV")));
    parser.addOption(QCommandLineOption(kSerialOption,
        TrQ("Work on the splicer with this serial number only, wherever it is plugged in, e.g. SN-B7."),
        QStringLiteral("TEXT")));
    parser.addOption(QCommandLineOption(kPortOption,
        TrQ("Work on the splicer in this USB port only, whichever splicer it is, e.g. 1-1.4."),
        QStringLiteral("PATH")));
    parser.addOption(QCommandLineOption(kLanguageOption,
        TrQ("Show this window in LANG (en, zh_CN or C) whatever the locale says."), QStringLiteral("LANG")));
}

// A valid --lang, taken before anything is said, so that the help and every message speak its
// language; an invalid one is refused where the options are read.
void ApplyChosenLanguage()
{
    QCommandLineParser parser;
    DescribeOptions(parser);
    if (parser.parse(QApplication::arguments()) && IsWindowLanguage(parser.value(kLanguageOption)))
        ApplyWindowLanguage(parser.value(kLanguageOption));
}

}  // namespace

int main(int argc, char* argv[])
{
    // A save to a FIFO whose reader quits, or past a file size limit, is a write error the
    // command reports; neither signal may end the window and lose what it holds.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication application(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(TARVEL_VERSION));
    // Ties the window to its desktop entry and icon where the window class does not (Wayland).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tarvel.Tarvel"));
    ApplyWindowLanguage(QString());
    ApplyChosenLanguage();

    QCommandLineParser parser;
    DescribeOptions(parser);
    if (!parser.parse(QApplication::arguments())) {
        std::fprintf(stderr, "Tarvel: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(kVersionOption))
        parser.showVersion();
    if (const QString value = parser.value(kLanguageOption);
        parser.isSet(kLanguageOption) && !IsWindowLanguage(value)) {
        std::fprintf(stderr, "Tarvel: %s\n", qPrintable(TrQ("--lang takes en, zh_CN or C, not '%1'").arg(value)));
        return 2;
    }
    // One splicer, by one of the three ways of naming it.
    std::optional<SplicerChoice> splicer;
    const QStringList binding = {kDeviceOption, kSerialOption, kPortOption};
    if (std::count_if(binding.begin(), binding.end(), [&](const QString& option) { return parser.isSet(option); })
        > 1) {
        std::fprintf(stderr, "Tarvel: %s\n",
            qPrintable(TrQ("--device, --serial and --port each name the one splicer: give only one of them")));
        return 2;
    }
    if (parser.isSet(kDeviceOption)) {
        const QString value = parser.value(kDeviceOption);
        const std::optional<DeviceAddress> address = ParseDeviceAddress(value.toStdString());
        if (!address) {
            std::fprintf(stderr, "Tarvel: %s\n",
                qPrintable(TrQ("--device takes BUS:DEV in decimal, e.g. 1:5 or 001:005, not '%1'").arg(value)));
            return 2;
        }
        splicer = SplicerChoice{SplicerChoice::By::Address, *address, {}};
    }
    for (const auto& [option, prefix] : {std::pair{kSerialOption, "serial="}, std::pair{kPortOption, "port="}}) {
        if (!parser.isSet(option))
            continue;
        // Written as ShownSerial writes it, as the title and every line show it; it chooses the same.
        if (!(splicer = ParseSplicerChoice(prefix + ShownSerial(parser.value(option).toStdString())))) {
            std::fprintf(stderr, "Tarvel: %s\n",
                qPrintable(TrQ("%1 takes a value: an empty one names no splicer").arg(QStringLiteral("--") + option)));
            return 2;
        }
    }
    CTarvelApp theApp(splicer);
    theApp.InitInstance();
    // A window a signal closed ends as the signal would have ended it, so scripts can tell.
    return StopSignal() != 0 ? 128 + StopSignal() : 0;
}
