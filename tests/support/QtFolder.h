// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one temporary folder of the tests (TempFolder), as the Qt tests name its files.

#include "support/TempFolder.h"

#include <QFile>
#include <QString>

inline QString FolderPath(const TempFolder& folder) { return QFile::decodeName(folder.path().c_str()); }

inline QString FolderPath(const TempFolder& folder, const QString& name)
{
    return FolderPath(folder) + QLatin1Char('/') + name;
}
