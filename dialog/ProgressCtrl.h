// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "dialog/DisplaySync.h"

#include <cstdint>

class QProgressBar;

// The progress bar with the rules handlers rely on: SetRange keeps 16-bit bounds, SetRange32
// full ones, SetPos clamps into the range, StepIt past the upper bound starts again at the lower
// bound, and an empty range shows an empty bar.
class CProgressCtrl {
public:
    void Attach(QProgressBar* bar);
    bool IsAttached() const { return m_bar != nullptr; }

    void SetRange(uint32_t lower, uint32_t upper);  // each keeps its low 16 bits
    void SetRange32(int lower, int upper);
    void SetPos(int64_t position);
    void SetStep(int step);
    void StepIt();

    int GetLower() const { return m_lower; }
    int GetUpper() const { return m_upper; }
    int GetPos() const { return m_pos; }
    int GetStep() const { return m_step; }

private:
    void Show();

    QProgressBar* m_bar = nullptr;
    int m_lower = 0;
    int m_upper = 100;
    int m_pos = 0;
    int m_step = 10;
    DisplaySync m_sync;
};
