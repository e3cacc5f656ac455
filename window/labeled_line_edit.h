// A one-line text box with a label attached above or below it. The label is
// the box's buddy, so that its mnemonic (Alt and the letter underlined)
// takes the keyboard to the box, and gives the box its accessible name.
#pragma once

#include <QLabel>
#include <QLineEdit>

class QBoxLayout;

namespace ortholay {

// A label's text as a screen reader or a message names it: without its
// mnemonic, "標題(&T)" giving "標題".
QString TextWithoutMnemonic(const QString& text);

class LabeledLineEdit : public QLineEdit {
    Q_OBJECT

public:
    enum class LabelPosition { Above, Below };

    // The label is made a sibling of the box (a child of `parent`), `spacing`
    // pixels from it; `label` may mark a mnemonic with "&".
    LabeledLineEdit(QWidget* parent, const QString& label, LabelPosition position, int spacing = 3);

    QLabel* label() const { return label_; }
    // The label's text without its mnemonic.
    QString labelText() const { return TextWithoutMnemonic(label_->text()); }
    void setLabelFont(const QFont& font);

    // A column holding the label and the box, in their order, for the
    // parent's layout.
    QBoxLayout* layoutWithLabel();

protected:
    void changeEvent(QEvent* event) override;

private:
    QLabel* label_;
    LabelPosition position_;
    int spacing_;
};

}  // namespace ortholay
