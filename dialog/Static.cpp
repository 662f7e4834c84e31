// SPDX-License-Identifier: Apache-2.0
#include "dialog/Static.h"

// Stores the text unchanged, announces it at once, and converts only the displayed copy.
CStatic::CStatic(QWidget* parent)
    : QLabel(parent)
{
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Otherwise QLabel would render text that looks like HTML as markup.
    setTextFormat(Qt::PlainText);
}

void CStatic::SetWindowText(const QString& text)
{
    m_text = text;
    emit windowTextSet(m_text);
    m_sync.Request(this, [this] {
        QString shown = m_text;
        shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        setText(shown);
    });
}
