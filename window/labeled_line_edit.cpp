/*
 * Keeps a sibling QLabel next to the box: the box's move, resize and label-font changes each place
 * the label again, and enabling the box enables the label too.
 */
#include "window/labeled_line_edit.h"

#include <QEvent>

namespace ortholay {

LabeledLineEdit::LabeledLineEdit(QWidget* parent, const QString& label, LabelPosition position,
                         int spacing)
    : QLineEdit(parent), label_(new QLabel(label, parent)), position_(position), spacing_(spacing) {
    // Plain text, so the label's text is never read as rich text.
    label_->setTextFormat(Qt::PlainText);
    placeLabel();
}

void LabeledLineEdit::setLabelFont(const QFont& font) {
    label_->setFont(font);
    placeLabel();
}

void LabeledLineEdit::moveEvent(QMoveEvent* event) {
    QLineEdit::moveEvent(event);
    placeLabel();
}

void LabeledLineEdit::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    placeLabel();
}

void LabeledLineEdit::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        label_->setEnabled(isEnabled());
    }
}

// The label is as tall as its text and as wide as it needs, its left edge on
// the box's.
void LabeledLineEdit::placeLabel() {
    const QSize size = label_->sizeHint();
    // Above: a box at y=100 with spacing 3 and a 15-pixel label puts the label's top at 82; below:
    // 100 plus the box's height plus 3.
    const int top = position_ == LabelPosition::Above ? y() - spacing_ - size.height()
                                                      : y() + height() + spacing_;
    label_->setGeometry(x(), top, size.width(), size.height());
}

}  // namespace ortholay
