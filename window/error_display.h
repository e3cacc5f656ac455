// The one place where failures reach the user: every error that escapes a
// handler of the window is shown here, in one modal message box captioned
// with the application's title, after which the window goes on.
#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace ortholay {

// The application's title: the caption of every message box. Set once at
// start-up from the program file's name (ProgramTitle).
QString ApplicationTitle();
void SetApplicationTitle(const QString& title);

// The message an escaped exception carries, as raised: an ortholay::Error's
// text, "Out of memory" for std::bad_alloc, another exception's own text,
// and "Unknown error" where there is none: a box is never empty.
std::string MessageOf(std::exception_ptr error);

// Called with every error that escapes a handler: ends a mouse grab in
// progress, ignores a SilentAbort and shows anything else.
void HandleException(std::exception_ptr error);

// Shows an error: its message with a period appended by MessageForDisplay,
// in a modal message box with the stop icon and one OK button, captioned
// with the application's title. Below the message, seen at once, stand the
// Chinese explanation (ExplainFailure) and the detail (which file failed),
// when there are. Returns when the user has closed
// the box.
void ShowException(std::exception_ptr error, const QString& detail = QString());

// A Chinese explanation that follows an error's message: what is wrong and,
// where the error carries its cause, in which file (a photograph that cannot
// be decoded; a world file's line and why). Empty when there is nothing to
// add.
QString ExplainFailure(std::exception_ptr error);

// The entry of the run's list that an escaped error belongs to, if any
// (an ortholay::Error whose entry the run has set).
std::optional<FailedEntry> FailedEntryOf(std::exception_ptr error);

// What shows a message box. The default is a QMessageBox modal to the whole
// program; tests put a recorder here so that nothing blocks. `detail` is
// empty when there is none.
using MessageBoxFunction =
    std::function<void(const QString& caption, const QString& text, const QString& detail)>;

// Replaces the message box function and returns the one it replaces (an
// empty function restores the default).
MessageBoxFunction SetMessageBoxFunction(MessageBoxFunction function);

// Shows a notice that is no error: the same box as ShowException, with the
// text as given.
void ShowMessage(const QString& text);

// Asks the user a yes-or-no question, captioned with the application's
// title, with the buttons 是 and 否 (否 the default); true for 是. Tests put
// an answering function here (an empty function restores the question).
using QuestionFunction = std::function<bool(const QString& caption, const QString& text)>;
bool AskQuestion(const QString& text);
QuestionFunction SetQuestionFunction(QuestionFunction function);

// The question asked before unsaved edits of the document would be lost
// (closing, a new run, another folder): 儲存, 不儲存 or 取消. Tests put an
// answering function here (an empty function restores the question).
enum class SaveChoice { Save, Discard, Cancel };
using SaveChoiceFunction = std::function<SaveChoice(const QString& caption, const QString& text)>;
SaveChoice AskSaveChanges(const QString& text);
SaveChoiceFunction SetSaveChoiceFunction(SaveChoiceFunction function);

// The error box of a run that has more entries to go: the failure as
// ShowException shows it, with the choice to stop the run (停止, the
// default), to leave this entry out and go on (略過並繼續), or to leave out
// every entry that fails from here on (全部略過), each with its Alt key. Tests put an answering
// function here.
enum class FailureChoice { Stop, Skip, SkipAll };
using FailureChoiceFunction = std::function<FailureChoice(
    const QString& caption, const QString& text, const QString& detail)>;
FailureChoice AskSkipOrStop(std::exception_ptr error, const QString& detail);
FailureChoiceFunction SetFailureChoiceFunction(FailureChoiceFunction function);

// Runs one handler of the window: an error that escapes it goes to
// HandleException instead of into Qt's event loop, which cannot carry it.
template <typename Handler>
void RunHandler(Handler&& handler) {
    try {
        handler();
    } catch (...) {
        HandleException(std::current_exception());
    }
}

}  // namespace ortholay
