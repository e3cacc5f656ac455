#include "app_test_support.h"

#include <QFile>
#include <QListWidget>
#include <QSignalSpy>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "window/folder_tree_view.h"
#include "window/main_window.h"
#include "common/jpeg_codec.h"

namespace ortholay::testing {

// Truncate drops any earlier content. A short write counts as a failure too, so a half-written
// fixture throws with its path instead of going unnoticed.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        throw std::runtime_error("cannot write fixture " + path.toStdString());
    }
}

// Reads the whole file in one call and throws when it cannot be opened, so a missing output fails
// the test loudly.
QByteArray ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + path.toStdString());
    }
    return file.readAll();
}

// Pixels are packed three bytes each with no row padding, so the row stride handed to the encoder
// is width * 3.
QByteArray TestJpeg(int width, int height) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* pixel = &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                        static_cast<std::size_t>(x)) * 3];
            // Red ramps 0..255 across the columns and green down the rows. std::max(1, …) keeps a
            // one-pixel-wide or one-pixel-tall image from dividing by zero. For width 16, x = 15
            // gives 255 and x = 1 gives 17.
            pixel[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
            pixel[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
            // Blue wraps on the cast to uint8: x + y = 40 gives 280, which is stored as 24.
            pixel[2] = static_cast<std::uint8_t>((x + y) * 7);
        }
    }
    const std::vector<std::uint8_t> jpeg =
        EncodeTileJpeg(rgb.data(), static_cast<std::size_t>(width) * 3, width, height, false);
    // Wraps the encoder's bytes in a QByteArray of the same length.
    return QByteArray(reinterpret_cast<const char*>(jpeg.data()), static_cast<qsizetype>(jpeg.size()));
}

// Six CRLF lines: a, two zero terms, e, c and f, each number with three decimals, so a = 0.5 is
// written "0.500".
QByteArray WorldFileText(double a, double e, double c, double f) {
    return QStringLiteral("%1\r\n0\r\n0\r\n%2\r\n%3\r\n%4\r\n")
        .arg(a, 0, 'f', 3)
        .arg(e, 0, 'f', 3)
        .arg(c, 0, 'f', 3)
        .arg(f, 0, 'f', 3)
        .toLatin1();
}

// Each photograph written here gets the same world file, so several of them in one folder all
// claim the same position.
void WritePhoto(const QString& folder, const QString& name, int width, int height) {
    WriteFile(folder + "/" + name + ".jpg", TestJpeg(width, height));
    WriteFile(folder + "/" + name + ".jgw", WorldFileText(0.5, -0.5, 305000, 2771000));
}

// The lambdas capture this. That is why copying is deleted, and why the destructor must put the
// earlier hooks back before the object goes away.
MessageRecorder::MessageRecorder() {
    previous_ = SetMessageBoxFunction(
        [this](const QString& caption, const QString& text, const QString& detail) {
            messages_.push_back({caption, text, detail});
        });
    previousFailureChoice_ = SetFailureChoiceFunction(
        [this](const QString& caption, const QString& text, const QString& detail) {
            messages_.push_back({caption, text, detail});
            // Once the queue is used up, every further failure is answered with Stop.
            if (failureChoices_.empty()) {
                return FailureChoice::Stop;
            }
            const FailureChoice choice = failureChoices_.front();
            failureChoices_.pop_front();
            return choice;
        });
    // Only the question's text is kept. The answer is the same stored choice every time until
    // AnswerSaveQuestionWith changes it.
    previousSaveChoice_ = SetSaveChoiceFunction([this](const QString&, const QString& text) {
        saveQuestions_ << text;
        return saveChoice_;
    });
}

// Restores the three hooks that were in place when this recorder was made, so nested recorders
// unwind in reverse order.
MessageRecorder::~MessageRecorder() {
    SetMessageBoxFunction(previous_);
    SetFailureChoiceFunction(previousFailureChoice_);
    SetSaveChoiceFunction(previousSaveChoice_);
}

QStringList MessageRecorder::texts() const {
    QStringList result;
    for (const Message& message : messages_) {
        result << message.text;
    }
    return result;
}

// The name and filter are recorded before the script is checked, so even a call that then throws
// is logged.
bool ScriptedSaveDialog::exec() {
    openedWith_ << fileName();
    filters_ << filter();
    if (choices_.empty()) {
        throw std::logic_error("the save dialog was opened more often than scripted");
    }
    const std::optional<QString> choice = choices_.front();
    choices_.pop_front();
    // An empty choice stands for Cancel: the dialog's file name is left untouched and exec reports
    // false.
    if (!choice) {
        return false;
    }
    setFileName(*choice);
    return true;
}

bool ScriptedSaveDialog::confirmReplace(const QString& fileName) {
    askedToReplace_ << fileName;
    if (answers_.empty()) {
        throw std::logic_error("asked to replace a file without a scripted answer");
    }
    const bool answer = answers_.front();
    answers_.pop_front();
    return answer;
}

// The form takes ownership through its unique_ptr. The returned pointer stays valid while the form
// lives and keeps this dialog.
ScriptedSaveDialog* UseScriptedSaveDialog(MainWindow& form) {
    auto dialog = std::make_unique<ScriptedSaveDialog>(&form);
    ScriptedSaveDialog* raw = dialog.get();
    form.saveDialog = std::move(dialog);
    return raw;
}

// Returns true at once when no run is going, including a run that has already ended. The spy is
// only created afterwards, so it waits for a finish that is still to come.
bool WaitForRun(MainWindow& form) {
    if (!form.isRunning()) {
        return true;
    }
    QSignalSpy finished(&form, &MainWindow::runFinished);
    // wait runs the event loop for up to 60000 ms and is true once runFinished has been emitted.
    return finished.wait(60000);
}

bool SelectFolder(MainWindow& form, const QString& folder) {
    return form.folderTree->selectPath(folder);
}

QStringList ListItems(const MainWindow& form) {
    QStringList items;
    for (int i = 0; i < form.worldFileList->count(); ++i) {
        items << form.worldFileList->item(i)->text();
    }
    return items;
}

std::vector<bool> ListTicks(const MainWindow& form) {
    std::vector<bool> ticks;
    for (int i = 0; i < form.worldFileList->count(); ++i) {
        ticks.push_back(form.worldFileList->item(i)->checkState() == Qt::Checked);
    }
    return ticks;
}

}  // namespace ortholay::testing
