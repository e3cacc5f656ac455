/*
 * A QAbstractButton drawn as a pill: a grey drop shadow, a vertical yellow-to-green gradient, a
 * bevel of two offset rims, an optional picture and the caption centred together, and a dotted
 * focus ring. Hover, disabled and pressed states change the colours. A pressed button sinks 2
 * pixels towards its shadow and the shadow is hidden. Return or Enter clicks the button like
 * Space.
 */
#include "window/pill_button.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "window/fonts.h"

namespace ortholay {

namespace {

// setPictures takes a strip with two frames of this size: the enabled one at x 0, the disabled one
// next to it.
constexpr int kPictureSize = 16;
constexpr int kShadowOffset = 3;   // the shadow lies this far right and down
constexpr int kPictureGap = 4;     // between picture and caption

const QColor kShadow(128, 128, 128);

QPainterPath PillPath(const QRectF& rect) {
    QPainterPath path;
    // A radius of half the height makes the two ends full half-circles.
    const qreal radius = rect.height() / 2;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

}  // namespace

PillButton::PillButton(QWidget* parent) : QAbstractButton(parent) {
    // Tab focus only: clicking the button does not take focus.
    setFocusPolicy(Qt::TabFocus);
    // WA_Hover produces the enter and leave events that event() repaints on.
    setAttribute(Qt::WA_Hover);
    // Drawn over whatever lies below: the frame shows around the pill.
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    setFont(ArialFont(11));
    QPalette colours = palette();
    colours.setColor(QPalette::ButtonText, Qt::black);
    setPalette(colours);
}

void PillButton::setPictures(const QPixmap& pictures) {
    pictures_ = pictures;
    update();
}

QPixmap PillButton::picture(bool enabled) const {
    if (pictures_.isNull()) {
        // With no strip set, the caption is centred alone, without space for a picture.
        return QPixmap();
    }
    return pictures_.copy(enabled ? 0 : kPictureSize, 0, kPictureSize, kPictureSize);
}

QSize PillButton::sizeHint() const {
    constexpr int kHeight = 33;  // the round ends take half of it each
    const QFontMetrics metrics(font());
    // Width is the caption, picture and gap, the two half-circle ends (one height) and the shadow.
    // A 60-pixel caption gives 116 pixels.
    return QSize(metrics.horizontalAdvance(text()) + kPictureSize + kPictureGap + kHeight +
                     kShadowOffset,
                 kHeight);
}

bool PillButton::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
        update();
        break;
    default:
        break;
    }
    return QAbstractButton::event(event);
}

void PillButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const bool pressed = isDown();
    const bool hovered = underMouse() && isEnabled();
    // A pressed button sinks onto its shadow.
    const int sink = pressed ? 2 : 0;
    // The half-pixel offset puts one-pixel strokes on pixel centres. The shadow's 3 pixels are
    // kept free on the right and at the bottom.
    const QRectF body = QRectF(0.5, 0.5, width() - kShadowOffset - 1, height() - kShadowOffset - 1)
                            .translated(sink, sink);

    // Shadow.
    if (!pressed) {
        painter.fillPath(PillPath(body.translated(kShadowOffset, kShadowOffset)), kShadow);
    }

    // Body: yellow at the top to green at the bottom, brighter under the mouse,
    // washed out while disabled.
    QColor top(255, 255, 0);
    QColor bottom(0, 176, 0);
    if (!isEnabled()) {
        top = QColor(236, 236, 200);
        bottom = QColor(184, 208, 184);
    } else if (hovered) {
        top = QColor(255, 255, 150);
        bottom = QColor(60, 210, 60);
    }
    QLinearGradient gradient(body.topLeft(), body.bottomLeft());
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    const QPainterPath pill = PillPath(body);
    painter.fillPath(pill, gradient);

    // Offset bevel: a light rim shifted up and left, a dark one down and
    // right, both kept inside the pill.
    painter.save();
    painter.setClipPath(pill);
    // The light rim sits shifted down-right by 1.5 and the dark one up-left by 0.5, both clipped
    // to the pill. Pressing dims the light rim and darkens the dark one.
    painter.setPen(QPen(QColor(255, 255, 255, pressed ? 60 : 180), 1.5));
    painter.drawPath(PillPath(body.adjusted(1.5, 1.5, -0.5, -0.5)));
    painter.setPen(QPen(QColor(0, 64, 0, pressed ? 160 : 90), 1.5));
    painter.drawPath(PillPath(body.adjusted(0.5, 0.5, -1.5, -1.5)));
    painter.restore();
    painter.setPen(QPen(QColor(64, 96, 0), 1));
    painter.drawPath(pill);

    // Picture and caption, centred together.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setFont(font());
    const QFontMetrics metrics(font());
    const QPixmap shown = picture(isEnabled());
    const int pictureWidth = shown.isNull() ? 0 : kPictureSize + kPictureGap;
    const int contentWidth = pictureWidth + metrics.horizontalAdvance(text());
    const QRect area = body.toRect();
    // Integer centring of the picture and caption as one block inside the body.
    int x = area.left() + (area.width() - contentWidth) / 2;
    if (!shown.isNull()) {
        painter.drawPixmap(x, area.top() + (area.height() - kPictureSize) / 2, shown);
        x += pictureWidth;
    }
    painter.setPen(isEnabled() ? palette().color(QPalette::ButtonText) : QColor(128, 128, 128));
    // The caption runs from x to the body's right edge on a single line.
    painter.drawText(QRect(x, area.top(), area.right() - x + 1, area.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());

    if (hasFocus()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::black, 1, Qt::DotLine));
        // The focus ring sits 3 pixels inside the body.
        painter.drawPath(PillPath(body.adjusted(3, 3, -3, -3)));
    }
}

void PillButton::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

}  // namespace ortholay
