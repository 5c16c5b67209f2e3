/*
 * Draws an on/off switch with its label at the left and a sliding knob at the right.
 * QAbstractButton keeps the checked state and handles clicks and keys; the code here supplies
 * size, hit area and painting. Painting and the size hint share the same constants, so a change to
 * the track or gap moves both.
 */
#include "settings/toggle_switch.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

namespace {
constexpr int trackWidth = 38;
constexpr int trackHeight = 22;
constexpr int gap = 12;
} // namespace

ToggleSwitch::ToggleSwitch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(text);
}

QSize ToggleSwitch::sizeHint() const {
    const QFontMetrics metrics(font());
    // The extra 4 leaves 2 pixels above and below the track for the focus frame: a 17-pixel font
    // gives 22 + 4 = 26.
    const int height = std::max(trackHeight, metrics.height()) + 4;
    return {metrics.horizontalAdvance(text()) + gap + trackWidth + 4, height};
}

QRect ToggleSwitch::trackRect() const {
    // Measured from the right edge, so extra width falls between label and track.
    return {width() - trackWidth - 2, (height() - trackHeight) / 2, trackWidth, trackHeight};
}

bool ToggleSwitch::hitButton(const QPoint& pos) const {
    // The label is part of the control, as with a check box.
    return rect().contains(pos);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const bool enabled = isEnabled();

    const QRect labelRect(0, 0, trackRect().left() - gap, height());
    painter.setPen(
        pal.color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(labelRect, Qt::AlignLeft | Qt::AlignVCenter, text());

    // Half-pixel insets turn 38 x 22 into 37 x 21, giving end radii of 10.5 and a 17-pixel knob.
    const QRectF track = QRectF(trackRect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor on = pal.color(QPalette::Active, QPalette::Highlight);
    QColor off = pal.color(QPalette::Active, QPalette::Mid);
    QColor fill = isChecked() ? on : off;
    if (!enabled)
        fill.setAlphaF(0.4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);

    const qreal knobSize = track.height() - 4;
    const qreal knobX = isChecked() ? track.right() - 2 - knobSize : track.left() + 2;
    QColor knob = pal.color(QPalette::Active, QPalette::Base);
    if (!enabled)
        knob.setAlphaF(0.7);
    painter.setBrush(knob);
    painter.drawEllipse(QRectF(knobX, track.top() + 2, knobSize, knobSize));

    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        // Reaches exactly the widget's right edge, using up the 2 pixels trackRect() leaves there.
        focus.rect = trackRect().adjusted(-2, -2, 2, 2);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}
