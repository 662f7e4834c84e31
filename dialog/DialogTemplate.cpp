// SPDX-License-Identifier: Apache-2.0
#include "dialog/DialogTemplate.h"

#include "formats/Catalogue.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QRect>
#include <QStyleOption>
#include <QWidget>

namespace {

// The application's style, with a ring drawn over a focused push button once the style drew it.
class ClearFocusStyle : public QProxyStyle {
public:
    void drawControl(
        ControlElement element, const QStyleOption* option, QPainter* painter, const QWidget* widget) const override
    {
        QProxyStyle::drawControl(element, option, painter, widget);
        // The ring goes on last because CE_PushButton covers the whole button, bevel and label;
        // drawn earlier, it would be painted over.
        if (element != CE_PushButton || !(option->state & State_HasFocus))
            return;
        const QRect r = option->rect;
        const QColor ring = option->palette.color(QPalette::Active, QPalette::Highlight);
        painter->fillRect(QRect(r.left(), r.top(), r.width(), kRing), ring);
        // QRect::bottom() is top + height - 1, hence the + 1: with top 0 and height 20, bottom is
        // 19 and the strip fills rows 18 and 19.
        painter->fillRect(QRect(r.left(), r.bottom() + 1 - kRing, r.width(), kRing), ring);
        painter->fillRect(QRect(r.left(), r.top(), kRing, r.height()), ring);
        painter->fillRect(QRect(r.right() + 1 - kRing, r.top(), kRing, r.height()), ring);
    }

    static constexpr int kRing = 2;
};

}  // namespace

void ShowFocusClearly(QWidget& window)
{
    static QPointer<QStyle> style;
    // QWidget::setStyle takes no ownership, so one instance serves the buttons of every window.
    // The QPointer turns null when qApp deletes the style, and a later call would make a new one.
    if (!style) {
        style = new ClearFocusStyle;
        style->setParent(qApp);  // goes with the application, after every window
    }
    // The search reaches buttons at any depth, but only those that exist now: call this after the
    // window's controls are made.
    for (QPushButton* button : window.findChildren<QPushButton*>())
        button->setStyle(style);
}

QFont DialogFont()
{
    QFont font(QStringLiteral("宋体"), 9);
    font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei"),
        QStringLiteral("Noto Sans CJK SC")});
    return font;
}

// Call it once, after the font and the dialog-unit geometry are set: a second call would take the
// pixels for dialog units and scale them again.
void ApplyDialogUnits(QWidget& dialog)
{
    const QFontMetrics metrics(dialog.font());
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // Dividing the advance of 52 letters by 26 gives twice the average width, and (n + 1) / 2
    // rounds the half up: an advance of 390 gives 15, then 8.
    const int baseX = (metrics.horizontalAdvance(alphabet) / 26 + 1) / 2;
    const int baseY = metrics.height();
    const auto toPixels = [&](const QRect& dlu) {
        // Adding half the divisor rounds to the nearest pixel: with baseX 8, a width of 50 becomes
        // (400 + 2) / 4 = 100.
        return QRect((dlu.x() * baseX + 2) / 4, (dlu.y() * baseY + 4) / 8, (dlu.width() * baseX + 2) / 4,
            (dlu.height() * baseY + 4) / 8);
    };
    for (QWidget* control : dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!control->isWindow())  // menus and other pop-ups have no place in the template
            control->setGeometry(toPixels(control->geometry()));
    dialog.setFixedSize(toPixels(QRect(QPoint(0, 0), dialog.size())).size());
}

QIcon LoadProgramIcon()
{
    // The resources live in a static library; nothing else would pull them into the program.
    Q_INIT_RESOURCE(Tarvel);
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/tarvel-32.png"), QSize(32, 32));
    icon.addFile(QStringLiteral(":/icons/tarvel-16.png"), QSize(16, 16));
    return icon;
}

QString TrQ(const char* msgid) { return QString::fromUtf8(Tr(msgid)); }

QString LoadString(unsigned id)
{
    switch (id) {
    case IDS_ABOUTBOX:
        return TrQ("关于 Tarvel(&A)...");
    default:
        return QString();
    }
}
