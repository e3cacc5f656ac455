// Saving the document: the ".kml" rule, the dialog, the bytes written, the
// question before replacing, and failures that leave the old file intact.

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <memory>
#include <optional>
#include <sys/resource.h>

#include "run/conversion_run.h"
#include "window/kml_file_name.h"
#include "window/labeled_line_edit.h"
#include "window/pill_button.h"
#include "window/document_text.h"
#include "window/main_window.h"
#include "app_test_support.h"

using namespace ortholay::testing;
using ortholay::MainWindow;

namespace {

// A run's document: UTF-8, CR LF after every line.
const QByteArray kDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<kml xmlns=\"http://earth.google.com/kml/2.0\">\r\n"
    "<Folder>\r\n"
    "  <name>92年台北東區航照</name>\r\n"
    "</Folder>\r\n"
    "</kml>\r\n";

// Lowers the largest file this process may write, so that a save runs out
// of room as on a full disk; restored when it goes.
class FileSizeLimit {
public:
    // Reads the current limits first so the destructor can put them back. SIGXFSZ is ignored
    // before the limit is lowered: by default that signal ends the process when a write passes the
    // limit, and ignoring it makes the write fail with an error the save can report.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit changes. The hard limit is copied from saved_, so restoring the soft
        // limit later stays within it.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the constructor in reverse order: the limit is raised first, and only then is the old
    // SIGXFSZ handler put back, so no write can raise the signal under the old handler while the
    // low limit still holds.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    // Limits in force before construction; written back unchanged by the destructor.
    rlimit saved_{};
    // Whatever std::signal returned for SIGXFSZ, so the destructor can reinstall it.
    void (*previousHandler_)(int) = nullptr;
};

}  // namespace

// Each private slot is a test that Qt Test runs between init and cleanup, so every test gets a new
// window, recorder and scripted dialog. Slots ending in _data supply the rows that QFETCH reads in
// the slot of the same name.
class SaveTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        // The recorder is made before the window and reset after it in cleanup, so it outlives
        // everything the window shows.
        recorder_ = std::make_unique<MessageRecorder>();
        form_ = std::make_unique<MainWindow>();
        // The test keeps dialog_ only as a raw pointer and never deletes it. It is used only while
        // form_ exists.
        dialog_ = UseScriptedSaveDialog(*form_);
        form_->show();
        // Every test starts with kDocument in the editor, so saving is possible;
        // anEmptyDocumentIsNotSaved clears it to check the opposite.
        form_->documentView->setPlainText(ortholay::DocumentToText(kDocument.toStdString()));
    }

    void cleanup() {
        // The window goes before the recorder, mirroring the order in init.
        form_.reset();
        recorder_.reset();
    }

    // ---- the ".kml" rule ----------------------------------------------------

    void kmlFileName_data() {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("written");
        QTest::newRow("no extension") << "/data/result" << "/data/result.kml";
        QTest::newRow("other extension") << "/data/result.txt" << "/data/result.kml";
        QTest::newRow("kml") << "/data/result.kml" << "/data/result.kml";
        // An upper- or mixed-case ".kml" already counts as the extension and is left as typed.
        QTest::newRow("KML kept as chosen") << "/data/result.KML" << "/data/result.KML";
        QTest::newRow("Kml kept as chosen") << "/data/result.Kml" << "/data/result.Kml";
        // Only the part after the last dot is replaced, so "a.txt.txt" keeps its first ".txt".
        QTest::newRow("only the last extension goes") << "/data/a.txt.txt" << "/data/a.txt.kml";
        QTest::newRow("long extension") << "/data/photo.jpeg" << "/data/photo.kml";
        QTest::newRow("short extension") << "/data/notes.c" << "/data/notes.kml";
        // A dot in a folder name is not an extension; only the file name's own dot is replaced.
        QTest::newRow("a dot in the folder") << "/maps.txt/result.txt" << "/maps.txt/result.kml";
        QTest::newRow("a dot in the folder only") << "/maps.old/result" << "/maps.old/result.kml";
        // A trailing dot with nothing after it is replaced, giving "result.kml" and not
        // "result..kml".
        QTest::newRow("a lone final dot") << "/data/result." << "/data/result.kml";
        QTest::newRow("kml as a name") << "/data/kml" << "/data/kml.kml";
        QTest::newRow("near miss") << "/data/result.kmz" << "/data/result.kml";
        QTest::newRow("Chinese name") << "/資料/航照.txt" << "/資料/航照.kml";
        // The full-width first letter is not folded to "K", so ".ＫML" counts as another extension
        // and becomes lowercase ".kml".
        QTest::newRow("only A to Z fold") << "/data/x.ＫML" << "/data/x.kml";
    }

    void kmlFileName() {
        QFETCH(QString, chosen);
        QFETCH(QString, written);
        // The path crosses into KmlFileName as a UTF-8 std::string and back, so the Chinese rows
        // also check that encoding.
        QCOMPARE(QString::fromStdString(ortholay::KmlFileName(chosen.toStdString())), written);
    }

    // ---- the dialog ---------------------------------------------------------

    void fileDialogSettings() {
        QTemporaryDir scratch;
        ortholay::SaveDialog dialog(nullptr);
        dialog.setFileName(scratch.filePath("result.kml"));
        const std::unique_ptr<QFileDialog> shown = dialog.createFileDialog();
        QCOMPARE(shown->acceptMode(), QFileDialog::AcceptSave);
        QCOMPARE(shown->nameFilters(), QStringList{"KML (*.kml)"});
        // The filter must show its pattern "(*.kml)" next to the label.
        QVERIFY(!shown->testOption(QFileDialog::HideNameFilterDetails));
        // The one question about replacing a file is the save's own.
        QVERIFY(shown->testOption(QFileDialog::DontConfirmOverwrite));
        // No default suffix, so the dialog adds nothing itself; the ".kml" rule is applied by the
        // save, as savesUnderTheKmlName checks.
        QVERIFY(shown->defaultSuffix().isEmpty());
        QVERIFY(shown->isSizeGripEnabled());
        // setFileName sets both the folder the dialog opens in and the file preselected there.
        QCOMPARE(shown->directory().absolutePath(), scratch.path());
        QCOMPARE(shown->selectedFiles(), QStringList{scratch.filePath("result.kml")});
    }

    void savesUnderTheKmlName_data() {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("written");
        QTest::newRow("result") << "result" << "result.kml";
        QTest::newRow("result.txt") << "result.txt" << "result.kml";
        QTest::newRow("result.KML") << "result.KML" << "result.KML";
        QTest::newRow("a.txt.txt") << "a.txt.txt" << "a.txt.kml";
    }

    void savesUnderTheKmlName() {
        QFETCH(QString, chosen);
        QFETCH(QString, written);
        QTemporaryDir scratch;
        // Queues the path the scripted dialog returns the next time it is shown.
        dialog_->ChooseNext(scratch.filePath(chosen));
        form_->saveButton->click();
        QVERIFY(recorder_->messages().empty());
        // Exactly one file exists afterwards, so nothing was written under the chosen name when it
        // differed from the .kml name.
        QCOMPARE(QDir(scratch.path()).entryList(QDir::Files), QStringList{written});
        QCOMPARE(ReadFile(scratch.filePath(written)), kDocument);
        // The dialog remembers the name actually written, not the one typed.
        QCOMPARE(dialog_->fileName(), scratch.filePath(written));
    }

    // Save asks for a name only the first time: then it writes the
    // document's file; Save As asks again, on that file.
    void saveWritesTheDocumentsFileAndSaveAsAsks() {
        QTemporaryDir scratch;
        dialog_->ChooseNext(scratch.filePath("first.txt"));
        // A second answer is queued: std::nullopt stands for Cancel and is consumed by the saveAs
        // below, which therefore returns false.
        dialog_->ChooseNext(std::nullopt);
        form_->saveButton->click();
        QCOMPARE(form_->currentFile(), scratch.filePath("first.kml"));
        form_->documentView->appendPlainText("<!-- edited -->");
        QVERIFY(form_->isWindowModified());
        // The document now has a file, so save() writes it directly and opens no dialog.
        QVERIFY(form_->save());
        QVERIFY(!form_->isWindowModified());
        // appendPlainText adds a new last line with no line end after it, so the file ends with
        // the comment itself.
        QVERIFY(ReadFile(scratch.filePath("first.kml")).endsWith("<!-- edited -->"));
        QVERIFY(!form_->saveAs());
        // openedWith records the name proposed at each opening. With no run there is no
        // photographs' folder, so the first proposal is the default title under "/"; Save As then
        // proposes the current file.
        QCOMPARE(dialog_->openedWith(),
                 (QStringList{"/92年台北東區航照.kml", scratch.filePath("first.kml")}));
        QVERIFY(recorder_->messages().empty());
    }

    // The title names the document's file and marks unsaved edits.
    void theTitleMarksUnsavedEdits() {
        QTemporaryDir scratch;
        // "[*]" is Qt's placeholder for the modified mark; it stays in windowTitle() and shows
        // only while the window is modified.
        QVERIFY(form_->windowTitle().startsWith(QStringLiteral("未命名[*] — Ortholay")));
        dialog_->ChooseNext(scratch.filePath("航照.kml"));
        form_->saveButton->click();
        QVERIFY(form_->windowTitle().startsWith(QStringLiteral("航照.kml[*] — Ortholay")));
        QVERIFY(!form_->isWindowModified());
        form_->documentView->setFocus();
        // Typing one character in the editor is enough to mark the window modified again.
        QTest::keyClicks(form_->documentView, "x");
        QVERIFY(form_->isWindowModified());
    }

    // Nothing to save: no save button, no keys, no dialog, no file.
    void anEmptyDocumentIsNotSaved() {
        QTemporaryDir scratch;
        form_->documentView->clear();
        QVERIFY(!form_->saveButton->isEnabled());
        // Ctrl+S and Ctrl+Shift+S are sent to check they do nothing while the document is empty.
        QTest::keySequence(form_.get(), QKeySequence(Qt::CTRL | Qt::Key_S));
        QTest::keySequence(form_.get(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
        QVERIFY(!form_->save());
        QVERIFY(!form_->saveAs());
        QVERIFY(dialog_->openedWith().isEmpty());
        QVERIFY(QDir(scratch.path()).entryList(QDir::Files).isEmpty());
        // With nothing to save the title carries no "[*]" placeholder at all, so no modified mark
        // can appear.
        QCOMPARE(form_->windowTitle().contains(QStringLiteral("[*]")), false);
    }

    void cancellingWritesNothing() {
        QTemporaryDir scratch;
        WriteFile(scratch.filePath("result.kml"), "old");
        // Presets the dialog as if an earlier save had used result.kml.
        dialog_->setFileName(scratch.filePath("result.kml"));
        dialog_->ChooseNext(std::nullopt);
        form_->saveButton->click();
        QCOMPARE(ReadFile(scratch.filePath("result.kml")), QByteArray("old"));
        QCOMPARE(QDir(scratch.path()).entryList(QDir::Files), QStringList{"result.kml"});
        // Cancelling leaves the remembered name as it was.
        QCOMPARE(dialog_->fileName(), scratch.filePath("result.kml"));
        QVERIFY(recorder_->messages().empty());
    }

    // ---- the bytes written --------------------------------------------------

    void savedBytesAreTheDocument_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::newRow("a run's document") << kDocument;
        QTest::newRow("no line end after the last line")
            << QByteArray("<kml>\r\n</kml>");
        QTest::newRow("a single line end") << QByteArray("\r\n");
        QTest::newRow("empty lines") << QByteArray("a\r\n\r\n\r\nb\r\n\r\n");
        // These characters must come back as the same UTF-8 bytes, not as line breaks, plain
        // spaces or replacement characters.
        QTest::newRow("no-break space, tab, line separator, astral character")
            << QByteArray("<name>a\xC2\xA0" "b\tc\xE2\x80\xA8" "d \xF0\x9F\x97\xBA</name>\r\n");
        // Spaces before a line end and blank-looking lines survive unchanged.
        QTest::newRow("spaces at line ends") << QByteArray("  <a>  \r\n \r\n");
    }

    void savedBytesAreTheDocument() {
        QFETCH(QByteArray, document);
        QTemporaryDir scratch;
        // DocumentToText turns the bytes into editor text; saving must invert it exactly for each
        // row.
        form_->documentView->setPlainText(ortholay::DocumentToText(document.toStdString()));
        dialog_->ChooseNext(scratch.filePath("out.kml"));
        form_->saveButton->click();
        QVERIFY(recorder_->messages().empty());
        QCOMPARE(ReadFile(scratch.filePath("out.kml")), document);
    }

    void aRunsDocumentSavesByteForByte() {
        QTemporaryDir scratch;
        WritePhoto(scratch.path(), "航照01");
        WritePhoto(scratch.path(), "a02");
        QVERIFY(SelectFolder(*form_, scratch.path()));
        form_->runButton->click();
        QVERIFY(WaitForRun(*form_));
        QVERIFY(recorder_->messages().empty());
        // Runs the conversion again with the window's own settings to get the expected bytes
        // directly, without going through the editor.
        const std::string document = ortholay::RunConversion(form_->readRunSettings());
        // "out" has no extension, so the file written is out.kml.
        dialog_->ChooseNext(scratch.filePath("out"));
        form_->saveButton->click();
        const QByteArray saved = ReadFile(scratch.filePath("out.kml"));
        QCOMPARE(saved, QByteArray::fromStdString(document));
        QVERIFY(saved.endsWith("</kml>\r\n"));
    }

    void editsAreSavedWithCrLf() {
        QTemporaryDir scratch;
        form_->documentView->setPlainText(ortholay::DocumentToText("<a>\r\n"));
        form_->documentView->moveCursor(QTextCursor::End);
        form_->documentView->setFocus();
        QTest::keyClicks(form_->documentView, "<b/>");
        // Enter in the editor must be saved as CR LF, like the run's own line ends.
        QTest::keyClick(form_->documentView, Qt::Key_Return);
        QTest::keyClicks(form_->documentView, "<c/>");
        // Shift+Enter breaks the line like Enter.
        QTest::keyClick(form_->documentView, Qt::Key_Return, Qt::ShiftModifier);
        // Sends text with no key code, as text entered without a matching key arrives; it must be
        // inserted like typed text.
        QTest::sendKeyEvent(QTest::Click, form_->documentView, Qt::Key_unknown, QStringLiteral("航照"),
                            Qt::NoModifier);
        dialog_->ChooseNext(scratch.filePath("out.kml"));
        form_->saveButton->click();
        // Nothing was typed after the last text, so the file ends with it and no line end.
        QCOMPARE(ReadFile(scratch.filePath("out.kml")), QByteArray("<a>\r\n<b/>\r\n<c/>\r\n航照"));
    }

    // ---- replacing a file ---------------------------------------------------

    void replacingAFile_data() {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("replaced");
        // Asked once, about the name written, however it was chosen.
        QTest::newRow("chosen as it is, replace") << "result.kml" << true << true << true;
        QTest::newRow("chosen as it is, keep") << "result.kml" << true << false << false;
        // "result" becomes result.kml, which exists, so the question is asked even though the
        // typed name did not exist.
        QTest::newRow(".kml added, replace") << "result" << true << true << true;
        QTest::newRow(".kml added, keep") << "result" << true << false << false;
        // "result.txt" also becomes the existing result.kml; answering no keeps the old bytes.
        QTest::newRow("extension replaced, keep") << "result.txt" << true << false << false;
    }

    void replacingAFile() {
        QFETCH(QString, chosen);
        QFETCH(bool, asked);
        QFETCH(bool, answer);
        QFETCH(bool, replaced);
        QTemporaryDir scratch;
        WriteFile(scratch.filePath("result.kml"), "old");
        dialog_->ChooseNext(scratch.filePath(chosen));
        // Queues the answer to the next replace question: true replaces, false keeps.
        dialog_->AnswerNext(answer);
        form_->saveButton->click();
        // askedToReplace lists each path asked about, so exactly one entry means the question came
        // once.
        QCOMPARE(dialog_->askedToReplace(),
                 asked ? QStringList{scratch.filePath("result.kml")} : QStringList{});
        QCOMPARE(ReadFile(scratch.filePath("result.kml")), replaced ? kDocument : QByteArray("old"));
        QVERIFY(recorder_->messages().empty());
    }

    void noQuestionForANewFile() {
        QTemporaryDir scratch;
        // No file named result.kml exists, so the save writes without asking.
        dialog_->ChooseNext(scratch.filePath("result"));
        form_->saveButton->click();
        QVERIFY(dialog_->askedToReplace().isEmpty());
        QCOMPARE(ReadFile(scratch.filePath("result.kml")), kDocument);
    }

    // The overwrite question as the user sees it: Traditional Chinese, the
    // application's title, 是 / 否 (AskQuestion).
    void replaceQuestionText() {
        ortholay::SaveDialog dialog(nullptr);
        QStringList asked;
        // Installs a question function that records caption and text and answers no; the previous
        // one is returned so it can be put back for later tests.
        const ortholay::QuestionFunction previous = ortholay::SetQuestionFunction(
            [&](const QString& caption, const QString& text) {
                asked << caption << text;
                return false;
            });
        // confirmReplace returns the function's answer, so "no" yields false.
        QVERIFY(!dialog.confirmReplace("/data/航照.kml"));
        ortholay::SetQuestionFunction(previous);
        // The caption is the application's title, and the text names the full path of the file.
        QCOMPARE(asked, (QStringList{ortholay::ApplicationTitle(), "/data/航照.kml 已存在。\n要取代它嗎？"}));
    }

    // After a run the dialog opens in the photographs' folder with the
    // title as the name; a name with "/" in it keeps to that folder.
    void theFirstSaveProposesThePhotographsFolderAndTheTitle_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("proposed");
        QTest::newRow("default title") << "92年台北東區航照" << "92年台北東區航照.kml";
        // A "/" in the title becomes "_", so the proposed file stays in the photographs' folder.
        QTest::newRow("slash") << "東區 1/2" << "東區 1_2.kml";
        // A title of only spaces counts as empty, and the name falls back to ortholay.kml.
        QTest::newRow("empty") << "  " << "ortholay.kml";
    }

    void theFirstSaveProposesThePhotographsFolderAndTheTitle() {
        QFETCH(QString, title);
        QFETCH(QString, proposed);
        QTemporaryDir scratch;
        WritePhoto(scratch.path(), "a01");
        QVERIFY(SelectFolder(*form_, scratch.path()));
        form_->titleEdit->setText(title);
        form_->runButton->click();
        QVERIFY(WaitForRun(*form_));
        dialog_->ChooseNext(std::nullopt);
        form_->saveButton->click();
        // Exactly one opening, proposing the photographs' folder joined with the name from the
        // title.
        QCOMPARE(dialog_->openedWith(), QStringList{scratch.filePath(proposed)});
    }

    // Another folder chosen after a run: the document is marked as the old
    // folder's, and the save still proposes the old folder.
    void aDocumentKeepsItsFolder() {
        QTemporaryDir first;
        QTemporaryDir second;
        WritePhoto(first.path(), "a01");
        WritePhoto(second.path(), "b01");
        QVERIFY(SelectFolder(*form_, first.path()));
        form_->runButton->click();
        QVERIFY(WaitForRun(*form_));
        // The run ties the document to the folder it was made from.
        QCOMPARE(form_->documentFolder(), first.path());
        QVERIFY(SelectFolder(*form_, second.path()));
        // Choosing another folder does not move the document; the status names the folder it
        // belongs to.
        QCOMPARE(form_->statusText(), "文件屬於資料夾 " + first.path());
        dialog_->ChooseNext(std::nullopt);
        form_->saveButton->click();
        // The save still proposes the first folder, not the one now selected.
        QCOMPARE(dialog_->openedWith(), QStringList{first.filePath("92年台北東區航照.kml")});
        // Back in the document's folder, the mark goes.
        QVERIFY(SelectFolder(*form_, first.path()));
        QVERIFY(form_->statusText().isEmpty());
        // A run in the new folder makes a document of the new folder.
        QVERIFY(SelectFolder(*form_, second.path()));
        form_->runButton->click();
        QVERIFY(WaitForRun(*form_));
        QCOMPARE(form_->documentFolder(), second.path());
        // The new run's completion status, counting its one photograph, replaces the mark.
        QVERIFY(form_->statusText().startsWith(QStringLiteral("完成　1 張照片")));
    }

    // After a save the open button hands the file to the desktop.
    void openingTheSavedFile_data() {
        QTest::addColumn<bool>("opens");
        QTest::newRow("a program opens it") << true;
        QTest::newRow("no program") << false;
    }

    void openingTheSavedFile() {
        QFETCH(bool, opens);
        QTemporaryDir scratch;
        QList<QUrl> opened;
        // Replaces the desktop hand-off with a lambda that records the URL and returns opens as
        // its success, so no real program starts.
        form_->openUrl = [&](const QUrl& url) {
            opened << url;
            return opens;
        };
        // The open button stays hidden until the document has been saved to a file.
        QVERIFY(!form_->openButton->isVisible());
        dialog_->ChooseNext(scratch.filePath("result"));
        form_->saveButton->click();
        QVERIFY(form_->openButton->isVisible());
        QTest::mouseClick(form_->openButton, Qt::LeftButton);
        QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(scratch.filePath("result.kml"))});
        // When nothing opens the file, one message names the file and suggests installing a
        // program or choosing one; when it opens, there is no message.
        QCOMPARE(recorder_->texts(),
                 opens ? QStringList{}
                       : QStringList{"沒有可以開啟 " + scratch.filePath("result.kml") +
                                     " 的程式。\n請安裝可以開啟 KML 或 KMZ 檔的程式（例如 Google Earth），"
                                     "或用檔案管理員選擇開啟的程式。"});
    }

    // ---- failures -----------------------------------------------------------

    void cannotCreate_data() {
        QTest::addColumn<QString>("chosen");   // relative to the scratch folder
        QTest::addColumn<QString>("named");    // the file the message names
        // The name is still turned into .kml before the write fails, and the message names that
        // .kml path.
        QTest::newRow("missing folder") << "missing/result.txt" << "missing/result.kml";
        // A folder already holds the .kml name, so no file can be created there.
        QTest::newRow("a folder of that name") << "taken.kml" << "taken.kml";
        // The existing file is read-only: even after agreeing to replace it, the save cannot write
        // it.
        QTest::newRow("read-only file") << "readonly" << "readonly.kml";
    }

    void cannotCreate() {
        QFETCH(QString, chosen);
        QFETCH(QString, named);
        QTemporaryDir scratch;
        QVERIFY(QDir(scratch.path()).mkdir("taken.kml"));
        const QString readOnly = scratch.filePath("readonly.kml");
        WriteFile(readOnly, "old");
        QVERIFY(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        dialog_->ChooseNext(scratch.filePath(chosen));
        // Answers yes in advance, so rows whose .kml name already exists get past the question and
        // reach the write.
        dialog_->AnswerNext(true);

        form_->saveButton->click();
        QCOMPARE(recorder_->texts(), QStringList{"Cannot create file " + scratch.filePath(named) + "."});
        // The failure message uses the application's title as its caption.
        QCOMPARE(recorder_->messages().front().caption, ortholay::ApplicationTitle());
        QCOMPARE(ReadFile(readOnly), QByteArray("old"));
        // The dialog remembers the .kml name even when writing it failed.
        QCOMPARE(dialog_->fileName(), scratch.filePath(named));
        // Nothing was left behind, and the window goes on.
        QCOMPARE(QDir(scratch.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 (QStringList{"readonly.kml", "taken.kml"}));
        QVERIFY(form_->saveButton->isEnabled());
        // Gives the owner write permission back before the scratch folder is removed.
        QVERIFY(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::WriteOwner));
    }

    void aFullDiskLeavesTheOldFile() {
        QTemporaryDir scratch;
        const QString target = scratch.filePath("result.kml");
        WriteFile(target, "old");
        QByteArray large;
        // Each line is 11 + 6 + 12 + 2 = 31 bytes in UTF-8, so 4000 lines make 124000 bytes, far
        // past the 4096-byte limit below.
        for (int i = 0; i < 4000; ++i) {
            large += "<Placemark>航照</Placemark>\r\n";
        }
        form_->documentView->setPlainText(ortholay::DocumentToText(large.toStdString()));
        dialog_->ChooseNext(target);
        dialog_->AnswerNext(true);
        {
            // The limit lives only inside this block, so only this click runs short of room.
            const FileSizeLimit limit(4096);
            form_->saveButton->click();
        }
        // The write failure is reported with this one message.
        QCOMPARE(recorder_->texts(), QStringList{"Stream write error."});
        QCOMPARE(ReadFile(target), QByteArray("old"));
        // Only the old file remains: no partial or extra file is left beside it.
        QCOMPARE(QDir(scratch.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"result.kml"});

        // Once there is room again the same save works.
        dialog_->ChooseNext(target);
        dialog_->AnswerNext(true);
        form_->saveButton->click();
        // Still one message, the earlier error; the second save added none.
        QCOMPARE(recorder_->messages().size(), std::size_t{1});
        // The full 124000 bytes now replace the old contents.
        QCOMPARE(ReadFile(target), large);
    }

private:
    // Collects the messages the window shows; tests read them through messages() and texts().
    std::unique_ptr<MessageRecorder> recorder_;
    std::unique_ptr<MainWindow> form_;
    ScriptedSaveDialog* dialog_ = nullptr;
};

ORTHOLAY_APP_TEST_MAIN(SaveTest)

#include "save_test.moc"
