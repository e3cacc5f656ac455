#include "window/labeled_line_edit.h"

#include <QEvent>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace ortholay {

QString TextWithoutMnemonic(const QString& text) {
    static const QRegularExpression kMarkedLetter(QStringLiteral("\\(&[^&]\\)$"));
    QString plain = text;
    plain.remove(kMarkedLetter);
    // A mnemonic inside the text ("&Save"), and "&&" standing for "&".
    plain.replace(QRegularExpression(QStringLiteral("&(.)")), QStringLiteral("\\1"));
    return plain;
}

LabeledLineEdit::LabeledLineEdit(QWidget* parent, const QString& label, LabelPosition position,
                                 int spacing)
    : QLineEdit(parent), label_(new QLabel(label, parent)), position_(position), spacing_(spacing) {
    label_->setTextFormat(Qt::PlainText);
    label_->setBuddy(this);
    setAccessibleName(labelText());
}

void LabeledLineEdit::setLabelFont(const QFont& font) {
    label_->setFont(font);
}

QBoxLayout* LabeledLineEdit::layoutWithLabel() {
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing_);
    if (position_ == LabelPosition::Above) {
        column->addWidget(label_);
        column->addWidget(this);
    } else {
        column->addWidget(this);
        column->addWidget(label_);
    }
    return column;
}

void LabeledLineEdit::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        label_->setEnabled(isEnabled());
    }
}

}  // namespace ortholay
