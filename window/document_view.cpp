/*
 * Intercepts one key binding before QPlainTextEdit sees it. A read-only view passes the key
 * through unchanged.
 */
#include "window/document_view.h"

#include <QKeyEvent>
#include <QTextCursor>

namespace ortholay {

DocumentView::DocumentView(QWidget* parent) : QPlainTextEdit(parent) {
    setTabChangesFocus(true);
}

void DocumentView::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::InsertLineSeparator) && !isReadOnly()) {
        textCursor().insertBlock();
        ensureCursorVisible();
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

}  // namespace ortholay
