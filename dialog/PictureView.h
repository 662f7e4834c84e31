// SPDX-License-Identifier: Apache-2.0
#pragma once
// The part of the main window that shows its canvas: as much of it as the screen leaves room for,
// the rest a scroll away. The template's controls stay where they are, over it.

#include <QScrollArea>

class QImage;

class PictureView : public QScrollArea {
public:
    // Shows `canvas`, which the window owns and draws on.
    PictureView(const QImage& canvas, QWidget* parent);

    // After the canvas changed size.
    void FollowCanvasSize();
    // Repaints this part of the canvas, in the canvas's coordinates.
    void ShowCanvasPart(const QRect& part);
    // Whether there is more of the canvas than shows; only then Tab stops here, so the arrow keys,
    // Page Up and Page Down, Home (the top left) and End (the bottom right) can scroll it.
    void SetScrollable(bool scrollable);
    // The part of the canvas in sight, in the canvas's coordinates.
    QRect VisiblePart() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    const QImage& m_canvas;
    QWidget* m_picture;
};
