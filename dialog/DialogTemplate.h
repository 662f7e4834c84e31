// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the program's dialog templates share: their font, their dialog units, icon 128 and the
// string table.

#include <QFont>
#include <QIcon>
#include <QString>

class QWidget;

inline constexpr unsigned IDS_ABOUTBOX = 101;

// 9 point 宋体, or the nearest CJK face this machine has.
QFont DialogFont();

// Turns the geometry of `dialog` and of its controls from dialog units into pixels, from the
// dialog's font (x: average character width / 4, y: height / 8), so the layout scales with it,
// and fixes the dialog at that size.
void ApplyDialogUnits(QWidget& dialog);

// Gives every push button of `window` a focus ring a person sees at a glance: two pixels of the
// highlight colour along its edge, where the toolkit's own is a faint line. Sizes and texts stay.
void ShowFocusClearly(QWidget& window);

// Icon 128: the program icon, 32 x 32 and 16 x 16.
QIcon LoadProgramIcon();

// The string table; an identifier it does not hold gives the empty string.
QString LoadString(unsigned id);

// A text of the catalogue in the window's language (see formats/Catalogue.h).
QString TrQ(const char* msgid);
