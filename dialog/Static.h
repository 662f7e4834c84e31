// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "dialog/DisplaySync.h"

#include <QLabel>

// A static text control: keeps its text exactly as set ("\r" included) and shows each "\r"
// as a line break.
class CStatic : public QLabel {
    Q_OBJECT
public:
    explicit CStatic(QWidget* parent = nullptr);

    void SetWindowText(const QString& text);
    const QString& GetWindowText() const { return m_text; }

signals:
    // Every text set, also those replaced before the display could show them.
    void windowTextSet(const QString& text);

private:
    QString m_text;
    DisplaySync m_sync;
};
