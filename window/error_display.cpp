#include "window/error_display.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <new>
#include <utility>

#include "common/error.h"

namespace ortholay {

namespace {

QString& TitleStorage() {
    static QString title;
    return title;
}

MessageBoxFunction& MessageBoxStorage() {
    static MessageBoxFunction function;
    return function;
}

QuestionFunction& QuestionStorage() {
    static QuestionFunction function;
    return function;
}

// The message box, modal to the whole program. It stands over the active
// window (so it opens on that window's screen); Qt gives the focus back to
// the control that had it once the box is closed.
void ShowCriticalMessageBox(const QString& caption, const QString& text, const QString& detail) {
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);  // a path may hold "<" or "&"
    // The file that failed belongs in view with the message, not behind a
    // "Show Details" button that few would press.
    if (!detail.isEmpty()) {
        // As rich text that shows the detail's characters as they are (the
        // box would otherwise guess the format from the path's content).
        box.setInformativeText(QLatin1String("<p>") +
                               detail.toHtmlEscaped().replace(QLatin1Char('\n'), QLatin1String("<br>")) +
                               QLatin1String("</p>"));
    }
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

}  // namespace

QString ApplicationTitle() {
    return TitleStorage();
}

void SetApplicationTitle(const QString& title) {
    TitleStorage() = title;
}

std::string MessageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const Error& e) {
        return e.what();
    } catch (const std::bad_alloc&) {
        return OutOfMemoryError().what();
    } catch (...) {
        return std::string();
    }
}

void HandleException(std::exception_ptr error) {
    if (QWidget* grabber = QWidget::mouseGrabber()) {
        grabber->releaseMouse();
    }
    try {
        std::rethrow_exception(error);
    } catch (const SilentAbort&) {
        return;
    } catch (...) {
    }
    ShowException(std::move(error));
}

void ShowException(std::exception_ptr error, const QString& detail) {
    const std::string message = MessageForDisplay(MessageOf(std::move(error)));
    const QString text = QString::fromLocal8Bit(message.data(), static_cast<qsizetype>(message.size()));
    const MessageBoxFunction& function = MessageBoxStorage();
    if (function) {
        function(ApplicationTitle(), text, detail);
    } else {
        ShowCriticalMessageBox(ApplicationTitle(), text, detail);
    }
}

std::optional<FailedEntry> FailedEntryOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const Error& e) {
        return e.entry();
    } catch (...) {
        return std::nullopt;
    }
}

void ShowMessage(const QString& text) {
    if (const MessageBoxFunction& function = MessageBoxStorage()) {
        function(ApplicationTitle(), text, QString());
    } else {
        ShowCriticalMessageBox(ApplicationTitle(), text, QString());
    }
}

bool AskQuestion(const QString& text) {
    if (const QuestionFunction& function = QuestionStorage()) {
        return function(ApplicationTitle(), text);
    }
    QMessageBox box(QMessageBox::Question, ApplicationTitle(), text, QMessageBox::NoButton,
                    QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    QPushButton* yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

QuestionFunction SetQuestionFunction(QuestionFunction function) {
    return std::exchange(QuestionStorage(), std::move(function));
}

MessageBoxFunction SetMessageBoxFunction(MessageBoxFunction function) {
    return std::exchange(MessageBoxStorage(), std::move(function));
}

}  // namespace ortholay
