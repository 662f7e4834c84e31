// SPDX-License-Identifier: Apache-2.0
#pragma once
// The main dialog's window menu, its icon while minimized, and the About box's command.

#include <QPoint>

// System commands. The platform keeps the low four bits of an identifier for itself.
inline constexpr unsigned IDM_ABOUTBOX = 0x0010;
inline constexpr unsigned SC_MINIMIZE = 0xF020;
inline constexpr unsigned SC_CLOSE = 0xF060;
inline constexpr unsigned SC_RESTORE = 0xF120;

// The large icon size of the system metrics.
inline constexpr int kLargeIconSize = 32;

// Where a minimized window centres its icon: (client - icon + 1) / 2 on each axis, truncated
// toward zero, so a client smaller than the icon gives negative coordinates.
QPoint IconOrigin(int clientWidth, int clientHeight, int iconWidth, int iconHeight);
