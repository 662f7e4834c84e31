// SPDX-License-Identifier: Apache-2.0
#include "dialog/ProgressCtrl.h"

#include <QProgressBar>

#include <algorithm>

// Holds range, position and step as numbers that work without a bar; changes to range or position
// end in Show, which passes them to the widget.
void CProgressCtrl::Attach(QProgressBar* bar)
{
    m_bar = bar;
    m_bar->setTextVisible(false);
    Show();
}

void CProgressCtrl::SetRange(uint32_t lower, uint32_t upper)
{
    SetRange32(static_cast<int>(lower & 0xFFFF), static_cast<int>(upper & 0xFFFF));
}

void CProgressCtrl::SetRange32(int lower, int upper)
{
    m_lower = lower;
    m_upper = upper;
    // std::clamp needs ordered bounds, so an inverted range such as 10..5 pins the position to 10.
    m_pos = std::clamp(m_pos, m_lower, std::max(m_lower, m_upper));
    Show();
}

void CProgressCtrl::SetPos(int64_t position)
{
    m_pos = static_cast<int>(std::clamp<int64_t>(position, m_lower, std::max(m_lower, m_upper)));
    Show();
}

void CProgressCtrl::SetStep(int step) { m_step = step; }

void CProgressCtrl::StepIt()
{
    m_pos += m_step;
    // With 0..100 and step 10, reaching 100 stays there; the next step makes 110 and wraps to 0.
    if (m_pos > m_upper)
        m_pos = m_lower;
    Show();
}

void CProgressCtrl::Show()
{
    if (!m_bar)
        return;
    // The lambda reads the members when it runs, not copies taken here.
    m_sync.Request(m_bar, [this] {
        // QProgressBar turns a range of 0..0 into a busy animation; an empty range is an empty bar.
        if (m_upper > m_lower) {
            m_bar->setRange(m_lower, m_upper);
            m_bar->setValue(m_pos);
        } else {
            m_bar->setRange(0, 1);
            m_bar->setValue(0);
        }
    });
}
