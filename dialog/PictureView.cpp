// SPDX-License-Identifier: Apache-2.0
#include "dialog/PictureView.h"

#include <QImage>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

namespace {

// The canvas as it is, never scaled; with the keyboard focus, a ring around what is in sight.
class CanvasPicture : public QWidget {
public:
    // Keeps references only: the canvas and the view must outlive this widget. The view passes
    // itself while still under construction, so nothing may be called on it here.
    CanvasPicture(const QImage& canvas, const QScrollArea& view, QWidget* parent)
        : QWidget(parent)
        , m_canvas(canvas)
        , m_view(view)
    {
        setAttribute(Qt::WA_NoSystemBackground);  // transparent pixels show the window under them
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        // Clipped to the canvas, whose size can differ from the widget's until FollowCanvasSize
        // runs. The same rectangle serves as source and target, which keeps the drawing unscaled.
        const QRect shown = event->rect() & m_canvas.rect();
        painter.drawImage(shown, m_canvas, shown);
        if (m_view.hasFocus()) {
            constexpr int kRing = 2;
            // The scroll area moves this widget to negative positions: scrolled down by 120, pos()
            // is (0, -120) and the sight starts at y 120.
            const QRect sight(-pos(), m_view.viewport()->size());
            painter.setPen(QPen(palette().highlight(), kRing, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
            painter.setBrush(Qt::NoBrush);
            // The pen is centred on the outline, so half its width is taken off each side to keep
            // the whole ring in sight.
            painter.drawRect(sight.adjusted(kRing / 2, kRing / 2, -kRing / 2, -kRing / 2));
        }
    }

private:
    const QImage& m_canvas;
    const QScrollArea& m_view;
};

}  // namespace

PictureView::PictureView(const QImage& canvas, QWidget* parent)
    : QScrollArea(parent)
    , m_canvas(canvas)
    , m_picture(new CanvasPicture(canvas, *this, this))
{
    setObjectName(QStringLiteral("pictureView"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    setWidget(m_picture);
    // Where the canvas has no picture, the window shows through, as it did before it could scroll.
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // Has to follow setWidget, which turns this property on for the widget it is given.
    m_picture->setAutoFillBackground(false);
    SetScrollable(false);
    FollowCanvasSize();
}

// To be called after the canvas changes size, so that the widget and with it the scroll ranges
// match again.
void PictureView::FollowCanvasSize()
{
    if (m_picture->size() != m_canvas.size())
        m_picture->resize(m_canvas.size());
}

// `part` is in canvas pixels, which are also the widget's coordinates because the picture is never
// scaled.
void PictureView::ShowCanvasPart(const QRect& part) { m_picture->update(part); }

void PictureView::SetScrollable(bool scrollable)
{
    // Focus is handed on first, since changing the policy to NoFocus does not take away focus
    // already held.
    if (!scrollable && hasFocus())
        focusNextChild();
    setFocusPolicy(scrollable ? Qt::StrongFocus : Qt::NoFocus);
}

// In canvas pixels: a 640x480 canvas scrolled down by 100 in a 300x200 viewport gives (0, 100)
// with size 300x200. A canvas smaller than the viewport limits the result to itself.
QRect PictureView::VisiblePart() const { return QRect(-m_picture->pos(), viewport()->size()) & m_picture->rect(); }

// Home and End jump to the top left and bottom right corners, on both axes at once; other keys
// keep the scroll area's own handling.
void PictureView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Home:
        horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
        verticalScrollBar()->setValue(verticalScrollBar()->minimum());
        break;
    case Qt::Key_End:
        horizontalScrollBar()->setValue(horizontalScrollBar()->maximum());
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
        break;
    default:
        QScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
}

void PictureView::focusInEvent(QFocusEvent* event)
{
    QScrollArea::focusInEvent(event);
    // Repaints the picture so that the ring appears; focusOutEvent does the same to remove it.
    m_picture->update();
}

void PictureView::focusOutEvent(QFocusEvent* event)
{
    QScrollArea::focusOutEvent(event);
    m_picture->update();
}

void PictureView::scrollContentsBy(int dx, int dy)
{
    QScrollArea::scrollContentsBy(dx, dy);
    // Scrolling may shift pixels already painted and repaint just the uncovered strip, which would
    // carry the old ring along.
    if (hasFocus())
        m_picture->update();  // the ring stays at the edges of the sight, never scrolls with the picture
}
