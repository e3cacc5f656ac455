/*
 * Turns exceptions into messages for the window. The message text comes from the exception, and a
 * Chinese explanation is picked by the error's cause or class; the two are shown together in a
 * program-modal box. Each kind of dialog can be replaced by a function installed with its setter:
 * the plain message, the yes/no question, the save choice and the skip-or-stop choice. These
 * functions and the application title live in function-local statics. When no function is
 * installed, a QMessageBox is built instead. Each setter returns the function it replaces, so a
 * caller can put the previous one back.
 */
#include "window/error_display.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <new>
#include <utility>

#include "common/error.h"

namespace ortholay {

namespace {

// The static is created on first use and shared by every caller; it stays empty until
// SetApplicationTitle sets it.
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

SaveChoiceFunction& SaveChoiceStorage() {
    static SaveChoiceFunction function;
    return function;
}

FailureChoiceFunction& FailureChoiceStorage() {
    static FailureChoiceFunction function;
    return function;
}

// Keeps only the part after the last '/', so "/data/a/b.jgw" becomes "b.jgw"; a path without a
// slash is kept whole.
QString FileNameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return QFile::decodeName(QByteArray::fromStdString(name));
}

QString ItemText(const std::string& item) {
    return QString::fromLocal8Bit(item.data(), static_cast<qsizetype>(item.size()));
}

// The switch returns one sentence per cause kind. WorldFile, and any kind without a case, falls
// through to the generic world-file sentence after it.
QString ExplainCause(const FailureCause& cause) {
    const QString file = FileNameOf(cause.path);
    switch (cause.kind) {
        case CauseKind::Photograph:
            return QStringLiteral("照片 %1 無法解碼：檔案不完整（可能沒有傳完）或已損壞。").arg(file);
        case CauseKind::DecimalComma:
            return QStringLiteral("世界檔 %1 第 %2 行「%3」用逗號當小數點；世界檔的小數點必須是句點"
                                  "（例如 0.25）。")
                .arg(file)
                .arg(cause.line)
                .arg(ItemText(cause.item));
        case CauseKind::NotANumber:
            return QStringLiteral("世界檔 %1 第 %2 行「%3」不是數字。")
                .arg(file)
                .arg(cause.line)
                .arg(ItemText(cause.item));
        case CauseKind::MissingLine:
            return QStringLiteral("世界檔 %1 少了第 %2 行：世界檔要有六行，每行一個數字。")
                .arg(file)
                .arg(cause.line);
        case CauseKind::ZeroPixelSize:
            return QStringLiteral("世界檔 %1 第 %2 行的像素大小是 0，無法定位照片。")
                .arg(file)
                .arg(cause.line);
        case CauseKind::TooLarge:
            return QStringLiteral("世界檔 %1 第 %2 行「%3」超出可用的數值範圍。")
                .arg(file)
                .arg(cause.line)
                .arg(ItemText(cause.item));
        // This case names the whole tile folder path, not just its file name, and uses the item as
        // the photograph's name.
        case CauseKind::TreeInTree:
            return QStringLiteral("照片 %1 的圖磚資料夾 %2 會包住這張照片的圖磚資料夾；"
                                  "請把照片或子資料夾改名。")
                .arg(ItemText(cause.item), QFile::decodeName(QByteArray::fromStdString(cause.path)));
        case CauseKind::WorldFile:
            break;
    }
    return QStringLiteral("世界檔 %1 的數值無法定位照片。").arg(file);
}

// A message box with its buttons in the order given, the first the
// default; the index of the button pressed (Esc: the escape button's).
int AskWithButtons(QMessageBox::Icon icon, const QString& text, const QString& detail,
                   const QList<QPair<QString, QMessageBox::ButtonRole>>& buttons, int defaultButton,
                   int escapeButton) {
    QMessageBox box(icon, ApplicationTitle(), text, QMessageBox::NoButton,
                    QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    if (!detail.isEmpty()) {
        box.setInformativeText(QLatin1String("<p>") +
                               detail.toHtmlEscaped().replace(QLatin1Char('\n'), QLatin1String("<br>")) +
                               QLatin1String("</p>"));
    }
    QList<QPushButton*> pushButtons;
    for (const auto& [label, role] : buttons) {
        pushButtons.append(box.addButton(label, role));
    }
    box.setDefaultButton(pushButtons.at(defaultButton));
    box.setEscapeButton(pushButtons.at(escapeButton));
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    // When the box closes without a button, clickedButton is null and indexOf gives -1, which is
    // mapped to the escape index. For AskSaveChanges that is 2, meaning Cancel.
    const int pressed = static_cast<int>(pushButtons.indexOf(static_cast<QPushButton*>(box.clickedButton())));
    return pressed < 0 ? escapeButton : pressed;
}

// The message box's text: the message exactly as raised.
QString FailureText(const std::exception_ptr& error) {
    // The raised message passes through MessageForDisplay and is then decoded as local 8-bit text,
    // like the items.
    const std::string message = MessageForDisplay(MessageOf(error));
    return QString::fromLocal8Bit(message.data(), static_cast<qsizetype>(message.size()));
}

// What stands below the message: the Chinese explanation, then what failed.
QString FailureDetail(const std::exception_ptr& error, const QString& detail) {
    // An empty explanation leaves the detail alone. When both exist they are joined by a newline,
    // explanation first.
    const QString explanation = ExplainFailure(error);
    if (explanation.isEmpty()) {
        return detail;
    }
    return detail.isEmpty() ? explanation : explanation + QLatin1Char('\n') + detail;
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

// The exception is rethrown so it can be caught by type. bad_alloc is caught before
// std::exception, so it reads as the program's own out-of-memory text rather than the library's.
std::string MessageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const Error& e) {
        return e.what();
    } catch (const std::bad_alloc&) {
        return OutOfMemoryError().what();
    } catch (const std::exception& e) {
        // Never an empty box: what the library said, or that nothing was.
        return *e.what() != '\0' ? std::string(e.what()) : std::string("Unknown error");
    } catch (...) {
        return std::string("Unknown error");
    }
}

QString ExplainFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const Error& e) {
        // A recorded cause takes precedence over the error's class. Below that, the first class in
        // the chain that matches wins.
        if (e.cause()) {
            return ExplainCause(*e.cause());
        }
        if (dynamic_cast<const JpegError*>(&e) != nullptr) {
            return QStringLiteral("照片無法解碼：檔案不完整或已損壞。");
        }
        if (dynamic_cast<const FileOpenError*>(&e) != nullptr) {
            return QStringLiteral("無法開啟檔案：檔案不存在，或沒有讀取的權限。");
        }
        if (dynamic_cast<const FileCreateError*>(&e) != nullptr) {
            return QStringLiteral("無法建立檔案：資料夾不存在、沒有寫入的權限，或有同名的資料夾擋住。");
        }
        if (dynamic_cast<const StreamWriteError*>(&e) != nullptr) {
            return QStringLiteral("寫入失敗：磁碟可能已滿。");
        }
        if (dynamic_cast<const OutOfMemoryError*>(&e) != nullptr) {
            return QStringLiteral("記憶體不足。");
        }
        if (dynamic_cast<const DivisionByZeroError*>(&e) != nullptr) {
            return QStringLiteral("裁切寬度或高度是 0。");
        }
        if (dynamic_cast<const CutSizeError*>(&e) != nullptr) {
            return QStringLiteral("裁切寬度和高度至少要 1 像素。");
        }
        if (dynamic_cast<const InvalidIntegerError*>(&e) != nullptr) {
            return QStringLiteral("裁切寬度和高度要填整數。");
        }
        if (dynamic_cast<const UnknownCrsError*>(&e) != nullptr) {
            return QStringLiteral("不認得這個座標系統：請選預設組，或輸入 EPSG 代碼。");
        }
        // An Error with no cause and no listed class gets no explanation, so the box shows only
        // the entry detail.
        return QString();
    } catch (const std::bad_alloc&) {
        return QStringLiteral("記憶體不足。");
    } catch (...) {
        return QString();
    }
}

void HandleException(std::exception_ptr error) {
    // A widget still grabbing the mouse, mid-drag for example, would otherwise keep the mouse
    // events the modal box needs.
    if (QWidget* grabber = QWidget::mouseGrabber()) {
        grabber->releaseMouse();
    }
    // The rethrow only tests for SilentAbort, which shows nothing. Every other exception is
    // caught, dropped and then shown; error is not moved because it is still used afterwards.
    try {
        std::rethrow_exception(error);
    } catch (const SilentAbort&) {
        return;
    } catch (...) {
    }
    ShowException(std::move(error));
}

void ShowException(std::exception_ptr error, const QString& entryDetail) {
    const QString text = FailureText(error);
    const QString detail = FailureDetail(error, entryDetail);
    // An installed function takes over the display entirely, and no QMessageBox is built.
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
        // Only Error carries an entry; anything else gives nullopt.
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
    // "No" is both the default and the escape button, so Enter, Esc or closing the box all return
    // false.
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

SaveChoice AskSaveChanges(const QString& text) {
    if (const SaveChoiceFunction& function = SaveChoiceStorage()) {
        return function(ApplicationTitle(), text);
    }
    // Save is the default button and Cancel the escape button.
    const int pressed = AskWithButtons(QMessageBox::Warning, text, QString(),
                                       {{QStringLiteral("儲存(&S)"), QMessageBox::AcceptRole},
                                        {QStringLiteral("不儲存(&D)"), QMessageBox::DestructiveRole},
                                        {QStringLiteral("取消"), QMessageBox::RejectRole}},
                                       0, 2);
    return pressed == 0 ? SaveChoice::Save : pressed == 1 ? SaveChoice::Discard : SaveChoice::Cancel;
}

SaveChoiceFunction SetSaveChoiceFunction(SaveChoiceFunction function) {
    // std::exchange hands back the old function. Passing it back later restores it, and an empty
    // function brings the message box back.
    return std::exchange(SaveChoiceStorage(), std::move(function));
}

FailureChoice AskSkipOrStop(std::exception_ptr error, const QString& entryDetail) {
    const QString text = FailureText(error);
    const QString detail = FailureDetail(error, entryDetail);
    if (const FailureChoiceFunction& function = FailureChoiceStorage()) {
        return function(ApplicationTitle(), text, detail);
    }
    // The mouse grab is released only on the message-box path; an installed function handles that
    // itself.
    if (QWidget* grabber = QWidget::mouseGrabber()) {
        grabber->releaseMouse();
    }
    // Stop is both the default and the escape button (0, 0), so Enter or Esc stops the run. Index
    // 1 skips this entry and index 2 skips every later failure.
    const int pressed = AskWithButtons(QMessageBox::Critical, text, detail,
                                       {{QStringLiteral("停止(&T)"), QMessageBox::RejectRole},
                                        {QStringLiteral("略過並繼續(&S)"), QMessageBox::AcceptRole},
                                        {QStringLiteral("全部略過(&A)"), QMessageBox::AcceptRole}},
                                       0, 0);
    return pressed == 1 ? FailureChoice::Skip : pressed == 2 ? FailureChoice::SkipAll : FailureChoice::Stop;
}

FailureChoiceFunction SetFailureChoiceFunction(FailureChoiceFunction function) {
    return std::exchange(FailureChoiceStorage(), std::move(function));
}

QuestionFunction SetQuestionFunction(QuestionFunction function) {
    return std::exchange(QuestionStorage(), std::move(function));
}

MessageBoxFunction SetMessageBoxFunction(MessageBoxFunction function) {
    return std::exchange(MessageBoxStorage(), std::move(function));
}

}  // namespace ortholay
