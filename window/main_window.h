// The main window: the folder tree and its list of world files, the run's
// settings, the document and the buttons that run and save. It holds every
// setting between two actions and wires each control to its handler; the
// work below the handlers is the core's (folder listing, conversion run) and
// the save's.
#pragma once

#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QHash>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "run/conversion_run.h"

class QCheckBox;
class QComboBox;
class QFileSystemWatcher;
class QTimer;
class QGroupBox;
class QListWidget;
class QPlainTextEdit;
class QLineEdit;
class QProgressBar;
class QUrl;

namespace ortholay {

class LabeledLineEdit;
class SaveDialog;
class PillButton;
class FolderTreeView;

class MainWindow : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The controls.
    QProgressBar* progressBar;
    QGroupBox* folderBox;
    QGroupBox* settingsBox;
    LabeledLineEdit* titleEdit;
    LabeledLineEdit* hrefPrefixEdit;
    QCheckBox* convertCheck;
    QCheckBox* cutCheck;
    LabeledLineEdit* cutWidthEdit;
    LabeledLineEdit* cutHeightEdit;
    // The output options, in a small frame of their own in the settings:
    // the document's format, the grid of the world files' coordinates, and
    // the super-overlay (pyramid). Their defaults give the classic document.
    QGroupBox* outputBox;
    QComboBox* formatCombo;  // format: classic, kml, kmz
    QComboBox* gridCombo;  // source grid: automatic, a preset, or an EPSG code typed in
    QCheckBox* pyramidCheck;  // pyramid
    PillButton* tickAllButton;
    PillButton* untickAllButton;
    FolderTreeView* folderTree;
    QListWidget* worldFileList;
    QGroupBox* documentBox;
    QPlainTextEdit* documentView;
    PillButton* runButton;
    PillButton* saveButton;
    // Shown in place of nothing while a run is going: stops it (also Esc).
    PillButton* cancelButton;
    // Shown once the document has a file: opens it with the desktop's
    // program for KML files.
    PillButton* openButton;
    std::unique_ptr<SaveDialog> saveDialog;
    // A line over the top of the tree to type or paste a folder's path in,
    // shown by Ctrl+L; Enter goes to the folder, Esc puts the line away.
    QLineEdit* pathLine;

    // The handlers. Each may throw an Error; the controls call
    // them through RunHandler, which shows the error and lets the window
    // go on.
    void onFolderChanged();
    void onFolderExpanded();
    void tickAll();
    void untickAll();
    void runConversion();

    // The document, as in any document window: save() writes it to its
    // file (the one it was last saved to), or asks for one as saveAs()
    // does; saveAs() always asks. True once written; false when the user
    // cancelled or there is nothing to save (no document, or one the run
    // wrote itself). A failure to write throws.
    bool save();
    bool saveAs();

    // Asked before the document's unsaved edits would be lost: true when
    // there are none, or the user saved them or chose to discard them;
    // false when the user cancelled (or the save did not happen).
    bool maybeSave();

    // True when the text area holds a document: a run's, or text put there;
    // an empty text area has nothing to save.
    bool hasDocument() const;
    // The file the document was last saved to, or that its run wrote;
    // empty when it has none.
    QString currentFile() const { return currentFile_; }

    // Lists the tree's folder again: world files that appeared are added
    // (ticked), those gone are dropped, the others keep their tick. Ctrl+R,
    // re-selecting the folder, and a change in it (seen by a file-system
    // watcher) do this; during a run it waits for the run's end.
    void refreshFolder();

    // How the open button hands a file to the desktop (QDesktopServices,
    // once the desktop is known to have a program for the file's type;
    // tests record instead). False when nothing could open it.
    std::function<bool(const QUrl&)> openUrl;

    // The folder whose photographs made the document in the text area;
    // empty before the first run.
    QString documentFolder() const { return documentFolder_; }

    // Selects a folder in the tree as a click would: the folder itself, or
    // for a file the folder holding it. False (and nothing changes) when the
    // path names no folder the tree shows, or while a run is going.
    bool goToFolder(const QString& path);

    // Shows the path line, filled with the tree's folder and selected.
    void showPathLine();

    // The settings a run takes from the window, in the core's terms.
    RunSettings readRunSettings() const;

    // The source grid the window's choice names, as RunSettings::sourceCrs
    // takes it: empty for the automatic choice, a preset's name, or the
    // text typed (a bare number is taken as an EPSG code).
    std::string sourceCrsText() const;

    // The save dialog's filter for a format: "KMZ (*.kmz)" for kmz, else
    // "KML (*.kml)".
    static QString filterFor(DocumentFormat format);

    // True from the start of a run until its document (or its failure) has
    // reached the window.
    bool isRunning() const { return running_; }

    // Stops a run in progress and waits for its worker to end.
    void cancelRun();

    // Asks a run in progress to stop at its next band or tile and returns
    // at once; the window takes input again when the worker has ended.
    void requestCancel();

    // The text on the progress bar: the photograph in hand during a run
    // ("3 / 8 a03.jpg — tile 41 / 195"), how the last run ended after it,
    // nothing before the first.
    QString statusText() const;

signals:
    // A run has ended and the window shows its outcome (the document, or the
    // failure's message box has been closed).
    void runFinished();
    // The text on the progress bar has changed.
    void statusChanged(const QString& status);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // A folder (or a file) dropped on the window is selected in the tree.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    struct RunOutcome {
        std::string document;
        std::vector<RunWarning> warnings;
        std::exception_ptr error;
    };

    // Where a failing entry's question to the user waits for its answer:
    // the worker asks, the window answers.
    struct PendingChoice;

    bool writeDocument(const QString& fileName);
    void setCurrentFile(const QString& fileName);
    void setDocument(const QString& text, bool readOnly);
    void discardDocument();
    void updateTitle();
    void updateSaveControls();
    bool askEntryFailure(const std::exception_ptr& failure);
    void listFolder(const QHash<QByteArray, bool>& ticks);
    void scheduleRefresh();
    QString progressSuffix(double fraction) const;
    QString runSummary(const RunOutcome& outcome) const;
    void createControls();
    void setInputsEnabled(bool enabled);
    void updateOptionControls();
    QString askOutputPath(DocumentFormat format);
    void showRunFailure(const std::exception_ptr& error);
    QString failureDetail(const std::exception_ptr& error);
    LabeledLineEdit* failedCutSizeField(const std::exception_ptr& error) const;
    void onRunFinished();
    void showPhotoProgress(const PhotoProgress& progress, std::size_t entries);
    void setStatus(const QString& status);
    void markDocumentFolder();
    QString suggestedFileName(const QString& folder, const QString& extension) const;
    QString suggestedFileName() const;
    void onPathLineEntered();

    std::atomic<bool> cancelRun_{false};
    bool running_ = false;
    QFutureWatcher<RunOutcome> runWatcher_;
    QPointer<QWidget> focusBeforeRun_;
    QByteArray listedFolder_;  // the folder whose world files the list holds
    QString documentFolder_;   // the folder of the run that made the document
    QString runFolder_;        // the folder of the run in progress
    QString runOutput_;        // where the run in progress writes (kmz, pyramid), else empty
    DocumentFormat runFormat_ = DocumentFormat::Classic;
    bool documentCrLf_ = true;  // the text area's document ends its lines in CR LF (classic)
    QString currentFile_;      // the document's file: last saved, or written by its run
    bool documentWritten_ = false;  // written by its run (kmz, pyramid): nothing to save
    QFileSystemWatcher* folderWatcher_ = nullptr;
    QTimer* refreshTimer_ = nullptr;  // gathers a burst of changes into one listing
    bool refreshAfterRun_ = false;
    // The run in progress: when it started, its photographs done, its
    // entries' tile counts, the entries it went on past and whether every
    // failure is to be skipped without asking.
    QElapsedTimer runClock_;
    bool runCuts_ = false;     // it writes tiles beside the photographs
    std::vector<std::string> runStartedPhotos_;
    std::map<std::size_t, std::size_t> runTiles_;
    std::vector<RunWarning> runSkipped_;
    bool skipAllFailures_ = false;
    bool failureShown_ = false;  // the run's failure was shown when it was asked about
    std::size_t runTicked_ = 0;
};

}  // namespace ortholay
