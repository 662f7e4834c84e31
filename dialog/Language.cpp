// SPDX-License-Identifier: Apache-2.0
#include "dialog/Language.h"

#include "dialog/TarvelDlg.h"
#include "formats/Catalogue.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <clocale>
#include <cstdlib>

bool IsWindowLanguage(const QString& language)
{
    return language == QLatin1String("en") || language == QLatin1String("zh_CN") || language == QLatin1String("C");
}

void ApplyWindowLanguage(const QString& language)
{
    OpenLocaleCatalogue();
    if (language == QLatin1String("C")) {
        std::setlocale(LC_MESSAGES, "C");
    } else if (!language.isEmpty()) {
        // gettext reads LANGUAGE only when the messages' locale is not C, and C.UTF-8 is always there.
        ::setenv("LANGUAGE", language.toUtf8().constData(), 1);
        if (const char* messages = std::setlocale(LC_MESSAGES, nullptr); !messages
            || QLatin1String(messages) == QLatin1String("C") || QLatin1String(messages) == QLatin1String("POSIX"))
            std::setlocale(LC_MESSAGES, "C.UTF-8");
    }

    // Qt's catalogue follows the same choice; its English one is empty but harmless.
    static QTranslator qtCatalogue;
    QCoreApplication::removeTranslator(&qtCatalogue);
    const QString qtFolder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const bool loaded = language.isEmpty()
        ? qtCatalogue.load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"), qtFolder)
        : qtCatalogue.load(QStringLiteral("qtbase_") + language, qtFolder);
    if (loaded)
        QCoreApplication::installTranslator(&qtCatalogue);

    g_strStatus = TrQ(kDeviceNotOpened);
}
