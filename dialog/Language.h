// SPDX-License-Identifier: Apache-2.0
#pragma once
// The window's language: the locale's, or the one `Tarvel --lang` names.

#include <QString>

// "en", "zh_CN" or "C": the languages `--lang` takes.
bool IsWindowLanguage(const QString& language);

// Takes the locale from the environment, or `language` when it is not empty, for Tarvel's catalogue
// and Qt's own (its standard buttons), and sets the texts the window starts with. Call once the
// application object exists: it resets the locale from the environment as it starts.
void ApplyWindowLanguage(const QString& language);
