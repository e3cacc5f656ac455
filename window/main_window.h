// Unit1: the main window, TForm1 (its one instance is Form1). It holds every
// setting between two actions and wires each control to its handler; the
// work below the handlers is the core's (folder listing, conversion run) and
// the save's.
#pragma once

#include <QFutureWatcher>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "run/conversion_run.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QListWidget;
class QPlainTextEdit;
class QLineEdit;
class QProgressBar;
class QUrl;

namespace ortholay {
class LabeledEdit;
class SaveDialog;
class ShapeButton;
class ShellTreeView;
}  // namespace ortholay

class TForm1 : public QWidget {
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The controls, under their designer names.
    QProgressBar* ProgressBar1;
    QGroupBox* GroupBox1;
    QGroupBox* GroupBox4;
    ortholay::LabeledEdit* LabeledEdit1;
    ortholay::LabeledEdit* LabeledEdit2;
    QCheckBox* CheckBox1;
    QCheckBox* CheckBox2;
    ortholay::LabeledEdit* LabeledEdit3;
    ortholay::LabeledEdit* LabeledEdit4;
    // The output options, in a small frame of their own in the settings:
    // the document's format, the grid of the world files' coordinates, and
    // the super-overlay (pyramid). Their defaults give the classic document.
    QGroupBox* GroupBox5;
    QComboBox* ComboBox1;  // format: classic, kml, kmz
    QComboBox* ComboBox2;  // source grid: automatic, a preset, or an EPSG code typed in
    QCheckBox* CheckBox3;  // pyramid
    ortholay::ShapeButton* LMDShapeButton1;
    ortholay::ShapeButton* LMDShapeButton2;
    ortholay::ShellTreeView* ShellTreeView1;
    QListWidget* CheckListBox1;
    QGroupBox* GroupBox3;
    QPlainTextEdit* Memo1;
    ortholay::ShapeButton* LMDShapeButton3;
    ortholay::ShapeButton* LMDShapeButton4;
    // Shown in place of nothing while a run is going: stops it (also Esc).
    ortholay::ShapeButton* CancelButton;
    // Shown once a document has been saved: opens the file written with the
    // desktop's program for KML files.
    ortholay::ShapeButton* OpenButton;
    std::unique_ptr<ortholay::SaveDialog> SaveDialog1;
    // A line over the top of the tree to type or paste a folder's path in,
    // shown by Ctrl+L; Enter goes to the folder, Esc puts the line away.
    QLineEdit* PathLine;

    // The handlers. Each may throw an ortholay::Error; the controls call
    // them through RunHandler, which shows the error and lets the window
    // go on.
    void ShellTreeView1Change();
    void ShellTreeView1Expanded();
    void LMDShapeButton1Click();
    void LMDShapeButton2Click();
    void LMDShapeButton3Click();
    void LMDShapeButton4Click();

    // How the open button hands a file to the desktop (QDesktopServices by
    // default; tests record instead). False when nothing could open it.
    std::function<bool(const QUrl&)> OpenUrl;

    // The folder whose photographs made the document in the text area;
    // empty before the first run.
    QString DocumentFolder() const { return documentFolder_; }

    // Selects a folder in the tree as a click would: the folder itself, or
    // for a file the folder holding it. False (and nothing changes) when the
    // path names no folder the tree shows, or while a run is going.
    bool GoToFolder(const QString& path);

    // Shows the path line, filled with the tree's folder and selected.
    void ShowPathLine();

    // The settings a run takes from the window, in the core's terms.
    ortholay::RunSettings ReadRunSettings() const;

    // The source grid the window's choice names, as RunSettings::sourceCrs
    // takes it: empty for the automatic choice, a preset's name, or the
    // text typed (a bare number is taken as an EPSG code).
    std::string SourceCrsText() const;

    // The save dialog's filter for a format: "KMZ (*.kmz)" for kmz, else
    // "KML (*.kml)".
    static QString FilterFor(ortholay::DocumentFormat format);

    // True from the start of a run until its document (or its failure) has
    // reached the window.
    bool IsRunning() const { return running_; }

    // Stops a run in progress and waits for its worker to end.
    void CancelRun();

    // Asks a run in progress to stop at its next band or tile and returns
    // at once; the window takes input again when the worker has ended.
    void RequestCancel();

    // The text on the progress bar: the photograph in hand during a run
    // ("3 / 8 a03.jpg — tile 41 / 195"), how the last run ended after it,
    // nothing before the first.
    QString StatusText() const;

signals:
    // A run has ended and the window shows its outcome (the document, or the
    // failure's message box has been closed).
    void runFinished();
    // The text on the progress bar has changed.
    void statusChanged(const QString& status);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // A folder (or a file) dropped on the window is selected in the tree.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    struct RunOutcome {
        std::string document;
        std::vector<ortholay::RunWarning> warnings;
        std::exception_ptr error;
    };

    void CreateControls();
    void SetInputsEnabled(bool enabled);
    void UpdateOptionControls();
    QString AskOutputPath(ortholay::DocumentFormat format);
    void ShowRunFailure(const std::exception_ptr& error);
    ortholay::LabeledEdit* FailedCutSizeField(const std::exception_ptr& error) const;
    void OnRunFinished();
    void ShowPhotoProgress(const ortholay::PhotoProgress& progress, std::size_t entries);
    void SetStatus(const QString& status);
    void MarkDocumentFolder();
    QString SuggestedFileName(const QString& folder, const QString& extension) const;
    QString SuggestedFileName() const;
    void OnPathLineEntered();

    std::atomic<bool> cancelRun_{false};
    bool running_ = false;
    QFutureWatcher<RunOutcome> runWatcher_;
    QPointer<QWidget> focusBeforeRun_;
    QByteArray listedFolder_;  // the folder whose world files the list holds
    QString documentFolder_;   // the folder of the run that made the document
    QString runFolder_;        // the folder of the run in progress
    QString runOutput_;        // where the run in progress writes (kmz, pyramid), else empty
    ortholay::DocumentFormat runFormat_ = ortholay::DocumentFormat::Classic;
    bool documentCrLf_ = true;  // the text area's document ends its lines in CR LF (classic)
    QString savedFile_;        // the file the last save wrote
};
