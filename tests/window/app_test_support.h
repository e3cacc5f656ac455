// Helpers of the desktop program's widget tests: scratch folders with
// photographs, a recorder in place of the message box, a scripted save
// dialog, and waiting for a run.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "window/error_display.h"
#include "window/ortholay_application.h"
#include "window/save_dialog.h"
#include "window/pill_button.h"
#include "window/folder_tree_view.h"
#include "window/main_window.h"

namespace ortholay::testing {

// Writes bytes to a file, creating it or replacing its content.
void WriteFile(const QString& path, const QByteArray& bytes);
QByteArray ReadFile(const QString& path);

// A JPEG photograph of `width` x `height` pixels (a smooth pattern).
QByteArray TestJpeg(int width, int height);

// A world file's text: pixel sizes `a` and `e`, upper-left pixel at c, f.
QByteArray WorldFileText(double a, double e, double c, double f);

// Writes name.jpg and name.jgw into `folder`.
void WritePhoto(const QString& folder, const QString& name, int width = 16, int height = 12);

// Records every message box instead of showing it, for as long as it lives.
class MessageRecorder {
public:
    struct Message {
        QString caption;
        QString text;
        QString detail;  // which file failed, empty when the box has none
    };

    MessageRecorder();
    ~MessageRecorder();
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    const std::vector<Message>& messages() const { return messages_; }
    QStringList texts() const;
    void clear() { messages_.clear(); }

    // The error box of a failing entry during a run is recorded as a
    // message and answered from this script, then with 停止.
    void AnswerFailureWith(FailureChoice choice) { failureChoices_.push_back(choice); }
    // The question about unsaved edits: recorded, and answered with this
    // (不儲存 until told otherwise).
    void AnswerSaveQuestionWith(SaveChoice choice) { saveChoice_ = choice; }
    const QStringList& saveQuestions() const { return saveQuestions_; }

private:
    std::vector<Message> messages_;
    MessageBoxFunction previous_;
    std::deque<FailureChoice> failureChoices_;
    FailureChoiceFunction previousFailureChoice_;
    SaveChoice saveChoice_ = SaveChoice::Discard;
    QStringList saveQuestions_;
    SaveChoiceFunction previousSaveChoice_;
};

// A save dialog that answers from a script instead of showing itself.
class ScriptedSaveDialog : public SaveDialog {
public:
    explicit ScriptedSaveDialog(QWidget* owner) : SaveDialog(owner) {}

    // The next exec chooses `fileName`, or cancels when it is empty.
    void ChooseNext(const std::optional<QString>& fileName) { choices_.push_back(fileName); }
    // The next confirmReplace answers `replace`.
    void AnswerNext(bool replace) { answers_.push_back(replace); }

    bool exec() override;
    bool confirmReplace(const QString& fileName) override;

    // The file name the dialog opened with, at each exec.
    const QStringList& openedWith() const { return openedWith_; }
    // The filter the dialog offered, at each exec.
    const QStringList& filters() const { return filters_; }
    // The names confirmReplace was asked about.
    const QStringList& askedToReplace() const { return askedToReplace_; }

private:
    std::deque<std::optional<QString>> choices_;
    std::deque<bool> answers_;
    QStringList openedWith_;
    QStringList filters_;
    QStringList askedToReplace_;
};

// Gives the form a scripted save dialog and returns it (owned by the form).
ScriptedSaveDialog* UseScriptedSaveDialog(MainWindow& form);

// Waits until the run started on the form has reached the window; false
// when it did not within a minute.
bool WaitForRun(MainWindow& form);

// Selects a folder in the tree as a click would; false when it is not shown.
bool SelectFolder(MainWindow& form, const QString& folder);

// The items of worldFileList and whether each is ticked.
QStringList ListItems(const MainWindow& form);
std::vector<bool> ListTicks(const MainWindow& form);

}  // namespace ortholay::testing

// The main() of a widget test: the program's own application object, then
// the test class.
#define ORTHOLAY_APP_TEST_MAIN(TestClass)                          \
    int main(int argc, char** argv) {                              \
        ortholay::OrtholayApplication application(argc, argv);     \
        TestClass test;                                            \
        return QTest::qExec(&test, argc, argv);                    \
    }
