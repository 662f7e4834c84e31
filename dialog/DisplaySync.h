// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QMetaObject>
#include <QObject>

// The window repaints during long work, and a transfer's splicer line moves, at most this often.
inline constexpr int kRefreshIntervalMs = 16;

// Coalesces display updates: any number of changes between two turns of the event loop cost
// one repaint, so a transfer may set a text for every 64-byte block at almost no cost.
class DisplaySync {
public:
    template <typename Apply> void Request(QObject* context, Apply apply)
    {
        if (m_pending)
            return;
        m_pending = true;
        QMetaObject::invokeMethod(
            context,
            [this, apply] {
                m_pending = false;
                apply();
            },
            Qt::QueuedConnection);
    }

private:
    bool m_pending = false;
};
